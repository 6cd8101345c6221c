// The whole workflow without a display: the fake window toolkit, the fake host bus and an
// in-process simulated device on a private virtual bus, with the real link thread between.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/fake_transport.h"
#include "link/USBTread.h"
#include "link/frame.h"
#include "sim/devsim.h"
#include "support/private_bus.h"
#include "ui/fake_toolkit.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Sends go through the fake bus; each one is stamped with how far the window's history and
// the device's request log had got, so tests can order host notices against the load.
class RecordingTransport : public host::Transport {
 public:
  struct Sent {
    std::string text;
    std::size_t historyAt;
    std::size_t deviceRequestsAt;
    host::SendStatus status;
  };
  RecordingTransport(host::Transport& inner, ui::FakeToolkit& tk) : inner_(inner), tk_(tk) {}
  void SetDevice(sim::Device* d) { device_ = d; }

  bool RegMsg() override { return inner_.RegMsg(); }
  host::Handle Self() const override { return inner_.Self(); }
  void SetEvents(host::Events e) override { inner_.SetEvents(std::move(e)); }
  void Broadcast() override {
    ++broadcasts;
    inner_.Broadcast();
  }
  host::SendStatus SendCopyData(const host::Handle& to, std::uint32_t dwData,
                                std::span<const std::uint8_t> data,
                                std::chrono::milliseconds bound) override {
    Sent s{std::string(data.begin(), data.end()), tk_.History().size(),
           device_ ? device_->Requests().size() : 0, host::SendStatus::Delivered};
    s.status = inner_.SendCopyData(to, dwData, data, bound);
    sent.push_back(s);
    return s.status;
  }

  std::vector<Sent> sent;
  int broadcasts = 0;

 private:
  host::Transport& inner_;
  ui::FakeToolkit& tk_;
  sim::Device* device_ = nullptr;
};

class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device plugs itself in, making the bus folder.
    usb_.emplace(/*withBusFolder=*/false);
    ASSERT_TRUE(usb_->ok());
    image_ = ReadFile(QEL_FIRMWARE_DIR "/QEL.bin");
    ASSERT_EQ(image_.size(), 16640u);
    // As the entry does: the host messages first, then the title and the window.
    ASSERT_TRUE(recorder_.RegMsg());
    tk_.SetTitle(kApplicationTitle);
    tk_.SetResource("Bin", "Hex", image_);
    tk_.SetResource("Bin", "Chk", ReadFile(QEL_FIRMWARE_DIR "/QEL.chk"));
  }

  void TearDown() override {
    form_.reset();
    device_.reset();
    usb_.reset();
  }

  sim::Device& Plug(sim::Faults faults = {}) {
    sim::Options o;
    o.faults = faults;
    device_ = std::make_unique<sim::Device>(o);
    std::string error;
    EXPECT_TRUE(device_->Plug(&error)) << error;
    recorder_.SetDevice(device_.get());
    return *device_;
  }

  TForm1& Start() {
    form_ = std::make_unique<TForm1>(tk_, recorder_, [this](link::ReplyNotify notify) {
      ++linkThreadsMade_;
      return std::make_unique<link::USBThread>(std::move(notify));
    });
    EXPECT_TRUE(form_->Create());
    return *form_;
  }

  // Runs action once, from inside whatever handler is pumping messages (such as the load's
  // reply waits), as soon as cond holds: an operator acting while a handler runs.
  void When(std::function<bool()> cond, std::function<void()> action) {
    ui::Timer& t = tk_.CreateTimer("Watch" + std::to_string(watchers_++), 5);
    t.OnTimer([&t, cond = std::move(cond), action = std::move(action)] {
      if (!cond()) return;
      t.SetEnabled(false);
      action();
    });
    t.SetEnabled(true);
  }
  int Progress() { return tk_.FindProgressBar("ProgressBar1").Position(); }

  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
    return tk_.RunUntil(pred, bound);
  }
  std::string Text(const char* label) { return tk_.FindLabel(label).Text(); }
  bool Shown(const char* button) { return tk_.FindButton(button).Visible(); }
  bool Closed() { return tk_.GetForm().Closed(); }

  // Waits for the own road to show the device's version.
  void WaitReady() {
    ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); })) << "Label8: " << Text("Label8");
  }
  // Closes the window and ends the program as the entry does.
  void EndProgram() {
    ASSERT_TRUE(RunUntil([&] { return Closed(); }, 30s));
    form_->EndLink();
  }

  std::vector<std::string> RequestNames() {
    std::vector<std::string> names;
    for (const auto& r : device_->Requests()) names.push_back(r.name);
    return names;
  }
  // Whether the first `at` requests of the device's log (the log as it was when `at` was
  // taken: it only grows) hold every block, the check, the stamp and the read-back after it.
  // Not a count: a request the link has not taken within the bounded hand-over wait is
  // replaced by the next (the opening, when the link is slow to open the device), so the log
  // can be shorter with the whole load in it (seen: 263 instead of 265 on a loaded tree).
  bool LoadWasInBy(std::size_t at) {
    const auto requests = device_->Requests();
    int blocks = 0;
    bool check = false, stamp = false;
    for (std::size_t k = 0; k < at && k < requests.size(); ++k) {
      const std::string& n = requests[k].name;
      if (n == "write-block") ++blocks;
      if (n == "read-check") check = true;
      if (n == "write-stamp") stamp = true;
      if (n == "read-version" && stamp) return blocks >= 260 && check;
    }
    return false;
  }
  std::vector<sim::Request> RequestsNamed(const std::string& name) {
    std::vector<sim::Request> out;
    for (const auto& r : device_->Requests())
      if (r.name == name) out.push_back(r);
    return out;
  }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> t;
    for (const auto& b : tk_.Boxes()) t.push_back(b.text);
    return t;
  }
  bool MemoryHoldsImage() {
    const Bytes mem = device_->Memory();
    return std::equal(image_.begin(), image_.end(), mem.begin());
  }
  int MaxProgress() {
    int max = -1;
    for (const auto& c : tk_.History())
      if (c.control == "ProgressBar1" && c.property == "position")
        max = std::max(max, std::stoi(c.value));
    return max;
  }
  std::vector<std::string> SentTexts() {
    std::vector<std::string> t;
    for (const auto& s : recorder_.sent) t.push_back(s.text);
    return t;
  }

  std::optional<support::PrivateBus> usb_;
  Bytes image_;
  ui::FakeToolkit tk_;
  host::FakeBus bus_;
  host::FakeTransport fake_{bus_, [this](std::function<void()> fn) { tk_.Post(std::move(fn)); }};
  RecordingTransport recorder_{fake_, tk_};
  std::unique_ptr<sim::Device> device_;
  std::unique_ptr<TForm1> form_;
  int linkThreadsMade_ = 0;
  int watchers_ = 0;
};

TEST_F(Workflow, StartShowsTheLoadableVersionAndOnlyCancel) {
  TForm1& f = Start();
  EXPECT_EQ(Text("Label7"), "2.10");
  EXPECT_EQ(Text("Label5"), "X.X");
  EXPECT_FALSE(Shown("Button1"));
  EXPECT_TRUE(Shown("Button2"));
  EXPECT_FALSE(tk_.FindProgressBar("ProgressBar1").Visible());
  EXPECT_EQ(f.ImageSize, 16640);
  EXPECT_EQ(f.CheckByte, 4);
  EXPECT_EQ(recorder_.broadcasts, 1);
  EXPECT_TRUE(tk_.FindTimer("Timer1").Enabled());
  EXPECT_FALSE(tk_.FindTimer("Timer2").Enabled());
  // Centred by the outer size on the full screen: (1920 - 352) / 2, (1080 - 301) / 2 -> 389.5.
  EXPECT_EQ(tk_.GetForm().Left(), 784);
  EXPECT_EQ(tk_.GetForm().Top(), 390);
  EXPECT_TRUE(tk_.GetForm().Shown());
}

TEST_F(Workflow, BadEmbeddedImageEndsTheProgramWithABox) {
  struct Row {
    const char* name;
    std::optional<Bytes> hex, chk;
  } rows[] = {
      {"no image", std::nullopt, Bytes{'0', '4', '\r', '\n'}},
      {"no check text", Bytes(64, 0xFC), std::nullopt},
      {"check text not hexadecimal", Bytes(64, 0xFC), Bytes{'G', '1'}},
  };
  for (const Row& r : rows) {
    ui::FakeToolkit tk;
    if (r.hex) tk.SetResource("Bin", "Hex", *r.hex);
    if (r.chk) tk.SetResource("Bin", "Chk", *r.chk);
    host::FakeBus bus;
    host::FakeTransport transport(bus, [&tk](std::function<void()> fn) { tk.Post(std::move(fn)); });
    TForm1 f(tk, transport);
    EXPECT_FALSE(f.Create()) << r.name;
    ASSERT_EQ(tk.Boxes().size(), 1u) << r.name;
    EXPECT_EQ(tk.Boxes()[0].icon, ui::BoxIcon::Error) << r.name;
    EXPECT_FALSE(tk.FindTimer("Timer1").Enabled()) << r.name;
    EXPECT_FALSE(tk.GetForm().Shown()) << r.name;
  }
}

TEST_F(Workflow, OwnRoadLoadsTheWholeImage) {
  Plug();
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
  EXPECT_TRUE(Shown("Button2"));
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  // The reset gets no reply: it is in the device's log once the device's own thread took it.
  // Opening, version, 260 blocks, check, stamp, read-back, reset.
  ASSERT_TRUE(device_->WaitForRequests(266, 5s));

  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_EQ(Text("Label5"), "2.10");
  EXPECT_FALSE(tk_.FindLabel("Label6").Visible());
  EXPECT_FALSE(tk_.FindLabel("Label7").Visible());
  EXPECT_FALSE(tk_.FindProgressBar("ProgressBar1").Visible());
  EXPECT_EQ(tk_.FindProgressBar("ProgressBar1").Max(), 259);
  EXPECT_EQ(MaxProgress(), 259);
  EXPECT_TRUE(tk_.Boxes().empty());
  EXPECT_EQ(tk_.FindTimer("Timer2").Fired(), 1);

  // Exactly 260 blocks, in order; then check, stamp, read-back and reset.
  const auto writes = RequestsNamed("write-block");
  ASSERT_EQ(writes.size(), 260u);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const std::size_t addr = writes[k].payload[2] | (writes[k].payload[3] << 8);
    EXPECT_EQ(addr, 64 * k);
  }
  std::vector<std::string> tail = RequestNames();
  tail.erase(tail.begin(), tail.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::string>{"read-check", "write-stamp", "read-version", "reset"}));
  EXPECT_EQ(Hex(RequestsNamed("read-check").at(0).payload), "0101ff4000");
  EXPECT_EQ(Hex(RequestsNamed("write-stamp").at(0).payload), "0303fd00020a55");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(device_->Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));
  EXPECT_EQ(device_->ResetCount(), 1);
  EXPECT_EQ(linkThreadsMade_, 1);
}

struct StartRow {
  const char* name;
  bool plug;
  sim::Faults faults;
  const char* status;
};

void PrintTo(const StartRow& r, std::ostream* os) {
  *os << r.name;
}

class WorkflowStart : public Workflow, public ::testing::WithParamInterface<StartRow> {};

TEST_P(WorkflowStart, FailedStartLeavesOnlyCancel) {
  const StartRow& r = GetParam();
  if (r.plug) Plug(r.faults);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") != "     "; }, 5s));
  EXPECT_EQ(Text("Label8"), r.status);
  EXPECT_FALSE(Shown("Button1"));
  EXPECT_TRUE(Shown("Button2"));
  ASSERT_TRUE(tk_.Click("Button2"));
  EndProgram();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkflowStart,
    ::testing::Values(StartRow{"NoDevice", false, {}, "НЕТ УСТРОЙСТВА"},
                      StartRow{"NeverReplies", true, {.neverReply = true}, "НЕТ СВЯЗИ"},
                      StartRow{"HeldByAnotherProgram", true, {.busy = true}, "НЕТ УСТРОЙСТВА"}),
    [](const ::testing::TestParamInfo<StartRow>& i) { return std::string(i.param.name); });

TEST_F(Workflow, DeviceSilentDuringTheLoad) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  d.SetFaults({.neverReply = true});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return tk_.Boxes().size() == 5; }, 15s));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Time out", "Time out", "Time out", "Time out",
                                                  "Error Write"}));
  for (const auto& b : tk_.Boxes()) {
    EXPECT_EQ(b.title, kApplicationTitle);
    EXPECT_EQ(b.icon, ui::BoxIcon::None);
    EXPECT_TRUE(b.formDisabled);
  }
  EXPECT_TRUE(tk_.FindProgressBar("ProgressBar1").Visible());
  EXPECT_FALSE(Shown("Button1"));
  EXPECT_FALSE(Shown("Button2"));
  EXPECT_EQ(Text("Label8"), "     ");
  // The last write got no reply: wait for the device's thread to have logged it.
  ASSERT_TRUE(device_->WaitForRequests(6, 5s));  // opening, version, four writes
  EXPECT_EQ(RequestsNamed("write-block").size(), 4u);
  // Closing now sends only the hand-back: no stamp, no reset.
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  EXPECT_TRUE(RequestsNamed("write-stamp").empty());
  EXPECT_TRUE(RequestsNamed("reset").empty());
  EXPECT_EQ(SentTexts().back(), "03B001");
}

TEST_F(Workflow, WriteRepliesThatReportFailureAreRetriedSilently) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  d.SetFaults({.writeReplyFirstByte = 0x03});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return !tk_.Boxes().empty(); }, 15s));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Error Write"}));
  const auto writes = RequestsNamed("write-block");
  ASSERT_EQ(writes.size(), 4u);
  for (const auto& w : writes)
    EXPECT_EQ(Hex(Bytes(w.payload.begin(), w.payload.begin() + 4)), "02020000");
}

TEST_F(Workflow, WrongCheckValueStopsBeforeTheStamp) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  d.SetFaults({.wrongCheck = true});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") == "Ошибка CRC"; }, 30s));
  tk_.RunUntil([] { return false; }, 300ms);
  EXPECT_FALSE(Closed());
  EXPECT_TRUE(RequestsNamed("write-stamp").empty());
  EXPECT_TRUE(RequestsNamed("reset").empty());
  EXPECT_FALSE(tk_.FindTimer("Timer2").Enabled());
}

TEST_F(Workflow, FailedReadBackShowsNoLink) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  // From here: 260 write replies, the check, the stamp; the 263rd is the read-back's.
  d.SetFaults({.dropReplyN = 263});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") == "Нет связи"; }, 30s));
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(RequestsNamed("write-stamp").size(), 1u);
  EXPECT_TRUE(RequestsNamed("reset").empty());
  EXPECT_FALSE(tk_.FindTimer("Timer2").Enabled());
  for (const std::string& t : SentTexts()) EXPECT_NE(t, "03B001");
}

TEST_F(Workflow, ClosingBeforeALoadWritesTheStampBackAndResets) {
  Plug();
  Start();
  WaitReady();
  const std::size_t before = device_->Requests().size();
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  ASSERT_TRUE(device_->WaitForRequests(before + 3, 5s));
  std::vector<std::string> names = RequestNames();
  names.erase(names.begin(), names.begin() + static_cast<long>(before));
  EXPECT_EQ(names, (std::vector<std::string>{"read-version", "write-stamp", "reset"}));
  EXPECT_EQ(Hex(RequestsNamed("write-stamp").at(0).payload), "0303fd00010755");
  EXPECT_EQ(device_->ResetCount(), 1);
}

TEST_F(Workflow, ClosingWithTheDeviceSilentStillResets) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  d.SetFaults({.neverReply = true});
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  ASSERT_TRUE(device_->WaitForRequests(4, 5s));  // opening, version, version, reset
  EXPECT_TRUE(RequestsNamed("write-stamp").empty());
  EXPECT_EQ(RequestNames().back(), "reset");
}

TEST_F(Workflow, ClosingWithinTheFirstHalfSecondOnlyHandsBack) {
  Plug();
  Start();
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  EXPECT_EQ(linkThreadsMade_, 0);
  EXPECT_TRUE(device_->Requests().empty());
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"03B001"}));
  EXPECT_EQ(recorder_.sent.back().status, host::SendStatus::NoReceiver);
}

TEST_F(Workflow, HostRoadHandsOverLoadsAndHandsBack) {
  Plug();
  host::FakeHost hostApp(bus_);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); }, 5s));
  EXPECT_EQ(Text("Label5"), "2.7");
  EXPECT_TRUE(form_->HostMode);
  EXPECT_EQ(form_->HostWnd, hostApp.Self());
  EXPECT_EQ(tk_.FindTimer("Timer1").Fired(), 0);
  EXPECT_EQ(linkThreadsMade_, 0);
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();

  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(hostApp.Texts(), (std::vector<std::string>{"02B1", "03B000", "03B001", "03B001"}));
  // The hand-over went out with both buttons already hidden; the first hand-back only after
  // every block, the check, the stamp and the read-back had reached the device.
  const auto& sent = recorder_.sent;
  ASSERT_EQ(sent.size(), 4u);
  const auto& h = tk_.History();
  bool b1 = true, b2 = true;
  for (std::size_t i = 0; i < sent[1].historyAt; ++i) {
    if (h[i].control == "Button1" && h[i].property == "visible") b1 = h[i].value == "true";
    if (h[i].control == "Button2" && h[i].property == "visible") b2 = h[i].value == "true";
  }
  EXPECT_FALSE(b1);
  EXPECT_FALSE(b2);
  EXPECT_TRUE(LoadWasInBy(sent[2].deviceRequestsAt)) << sent[2].deviceRequestsAt;
  EXPECT_EQ(linkThreadsMade_, 1);
}

TEST_F(Workflow, LateHostAnswerLoadsThroughTheOneLinkThread) {
  Plug();
  host::FakeHost hostApp(bus_, {.answerBroadcast = false});
  Start();
  WaitReady();  // the own road found the device
  EXPECT_EQ(Text("Label5"), "1.7");
  hostApp.Answer(fake_.Self());
  ASSERT_TRUE(RunUntil([&] { return Text("Label5") == "2.7"; }, 5s));
  EXPECT_TRUE(form_->HostMode);
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  EXPECT_EQ(linkThreadsMade_, 1);
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
}

TEST_F(Workflow, HostRepliesAreTakenOnlyFromTheRecordedHost) {
  host::FakeHost hostApp(bus_, {.reply = std::nullopt});
  host::FakeHost stranger(bus_, {.answerBroadcast = false});
  // Before any answer nobody is listened to.
  Start();
  stranger.Send(fake_.Self(), "04AF020A");
  ASSERT_TRUE(RunUntil([&] { return form_->HostWnd == hostApp.Self(); }, 5s));
  tk_.RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(Text("Label5"), "X.X");
  // A stranger, even with "AF", is ignored; the recorded host is heard.
  stranger.Send(fake_.Self(), "04AF020A");
  tk_.RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(Text("Label5"), "X.X");
  EXPECT_FALSE(form_->HostMode);
  hostApp.Send(fake_.Self(), "04AF0103");
  ASSERT_TRUE(RunUntil([&] { return Text("Label5") == "1.3"; }, 2s));
  EXPECT_TRUE(Shown("Button1"));
  EXPECT_EQ(form_->ReplyText, "04AF0103");
}

TEST_F(Workflow, ASecondAnswerReplacesTheHostAndQueriesAgain) {
  host::FakeHost first(bus_, {.reply = std::nullopt});
  Start();
  ASSERT_TRUE(RunUntil([&] { return form_->HostWnd == first.Self(); }, 5s));
  host::FakeHost second(bus_, {.answerBroadcast = false, .reply = "04AF0309"});
  second.Answer(fake_.Self());
  ASSERT_TRUE(RunUntil([&] { return Text("Label5") == "3.9"; }, 5s));
  EXPECT_EQ(form_->HostWnd, second.Self());
  EXPECT_EQ(first.Texts(), (std::vector<std::string>{"02B1"}));
  EXPECT_EQ(second.Texts(), (std::vector<std::string>{"02B1"}));
}

TEST_F(Workflow, MalformedHostVersionShowsTheConversionError) {
  host::FakeHost hostApp(bus_, {.reply = "04AFZZ07"});
  Start();
  ASSERT_TRUE(RunUntil([&] { return !tk_.Boxes().empty(); }, 5s));
  EXPECT_EQ(tk_.Boxes()[0].text, "'$ZZ' is not a valid integer value.");
  EXPECT_EQ(tk_.Boxes()[0].icon, ui::BoxIcon::Error);
  EXPECT_EQ(tk_.Boxes()[0].title, kApplicationTitle);
  EXPECT_EQ(Text("Label5"), "X.X");
  EXPECT_FALSE(form_->HostMode);
  EXPECT_FALSE(Shown("Button1"));
  EXPECT_EQ(form_->ReplyText, "04AFZZ07");
}

TEST_F(Workflow, HostThatRepliesFromInsideItsHandlerIsHeard) {
  host::FakeHost hostApp(bus_, {.replyInsideHandler = true});
  Start();
  ASSERT_TRUE(RunUntil([&] { return Text("Label5") == "2.7"; }, 5s));
  EXPECT_TRUE(Shown("Button1"));
}

TEST_F(Workflow, StalledHostCostsOnlyTheBound) {
  std::vector<std::chrono::milliseconds> bounds;
  bus_.OnStall([&](std::chrono::milliseconds b) { bounds.push_back(b); });
  host::FakeHost hostApp(bus_, {.stall = true});
  Start();
  ASSERT_TRUE(RunUntil([&] { return !form_->HostWnd.empty(); }, 5s));
  ASSERT_TRUE(tk_.CloseBox());
  ASSERT_EQ(bounds.size(), 2u);  // the version query and the hand-back
  for (auto b : bounds) EXPECT_EQ(b, kHostSendBound);
  EXPECT_EQ(recorder_.sent.back().status, host::SendStatus::TimedOut);
}

TEST_F(Workflow, CloseDuringALoadWaitsForTheLoadToEnd) {
  Plug();
  host::FakeHost hostApp(bus_);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); }, 5s));
  bool closedAtRequest = true;
  std::size_t sentAtRequest = 0;
  When([&] { return Progress() >= 50; },
       [&] {
         closedAtRequest = tk_.CloseBox();
         sentAtRequest = recorder_.sent.size();
       });
  ASSERT_TRUE(tk_.Click("Button1"));
  EXPECT_FALSE(closedAtRequest);  // the window stayed
  EXPECT_EQ(sentAtRequest, 2u);   // no hand-back at the close request
  EndProgram();
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(hostApp.Texts(), (std::vector<std::string>{"02B1", "03B000", "03B001", "03B001"}));
  // Both hand-backs only once every block, the check, the stamp and the read-back were in.
  ASSERT_EQ(recorder_.sent.size(), 4u);
  EXPECT_TRUE(LoadWasInBy(recorder_.sent[2].deviceRequestsAt))
      << recorder_.sent[2].deviceRequestsAt;
  EXPECT_TRUE(LoadWasInBy(recorder_.sent[3].deviceRequestsAt))
      << recorder_.sent[3].deviceRequestsAt;
}

TEST_F(Workflow, BoxesAfterACloseRequestCloseAtOnce) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  When([&] { return Progress() >= 10; },
       [&] {
         d.SetFaults({.neverReply = true});
         tk_.CloseBox();
       });
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();  // the load ran into its timeouts, every box closed at once, then it ended
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Time out", "Time out", "Time out", "Time out",
                                                  "Error Write"}));
  for (const auto& b : tk_.Boxes()) EXPECT_TRUE(b.closedAtOnce);
}

TEST_F(Workflow, ALateHostReplyDuringALoadNeverStartsASecondLoad) {
  Plug();
  host::FakeHost hostApp(bus_);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); }, 5s));
  When([&] { return Progress() >= 20; }, [&] { hostApp.Send(fake_.Self(), "04AF0207"); });
  bool pressed = false;
  When([&] { return Progress() >= 20 && Shown("Button1"); },
       [&] { pressed = tk_.Click("Button1"); });
  ASSERT_TRUE(tk_.Click("Button1"));
  EXPECT_TRUE(pressed);  // the reply showed the button again and the operator pressed it
  EndProgram();
  EXPECT_EQ(RequestsNamed("write-block").size(), 260u);
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_EQ(hostApp.Texts(), (std::vector<std::string>{"02B1", "03B000", "03B001", "03B001"}));
}

TEST_F(Workflow, AReplyThatArrivesDuringTimeOutIsNotTakenForTheRetry) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  // The first block's reply comes after the wait; the operator reads "Time out" meanwhile.
  d.SetFaults({.lateReplyN = 1});
  tk_.SetBoxResponder([&](const ui::BoxRecord&) {
    tk_.RunUntil([] { return false; }, std::chrono::milliseconds(sim::kLateMs));
  });
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Time out"}));
  EXPECT_EQ(RequestsNamed("write-block").size(), 261u);
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
}

// Whether the opening request's reply comes before the version request is placed or after
// (a slow device), it is never taken for the version's.
class OpeningReply : public Workflow, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OpeningReply, IsNotTakenForTheVersion) {
  Plug({.replyDelayMs = GetParam(), .replyToOpening = true});
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
}

INSTANTIATE_TEST_SUITE_P(ReplyDelayMs, OpeningReply, ::testing::Values(0u, 50u, 300u));

// A device that never lets the receive queue run dry: the link thread never finds a quiet
// moment to take the opening request.
class FloodingDevice {
 public:
  explicit FloodingDevice(const std::string& busDir) {
    std::filesystem::create_directories(busDir);
    std::filesystem::permissions(busDir, std::filesystem::perms::owner_all);  // the bus's rule
    path_ = busDir + "/" + link::kDeviceDescription + ".sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      (void)!write(c, "OPEN\n", 5);
      const std::uint8_t junk[256] = {0x41};
      while (!stop_.load() && send(c, junk, sizeof junk, MSG_NOSIGNAL) > 0) {
      }
      close(c);
    });
  }
  ~FloodingDevice() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Workflow, TheWaitForTheOpeningRequestIsBounded) {
  {
    FloodingDevice flood(usb_->bus());
    Start();
    ASSERT_TRUE(RunUntil([&] { return Text("Label8") != "     "; }, 10s));
    EXPECT_EQ(Text("Label8"), "НЕТ СВЯЗИ");
    form_->LinkThread->Stop();
  }
}

// A device on the socket bus that answers each request as its script says: a reply payload,
// or nothing. Records every request payload.
class ScriptedDevice {
 public:
  using Script = std::function<std::optional<Bytes>(const Bytes& request)>;
  ScriptedDevice(const std::string& busDir, Script script) : script_(std::move(script)) {
    std::filesystem::create_directories(busDir);
    std::filesystem::permissions(busDir, std::filesystem::perms::owner_all);  // the bus's rule
    path_ = busDir + "/" + link::kDeviceDescription + ".sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDevice() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    {
      std::lock_guard lock(mutex_);
      if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    unlink(path_.c_str());
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // True once at least n requests were received; false when the bound passed first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return received_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
  }

 private:
  void Serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    {
      std::lock_guard lock(mutex_);
      conn_ = c;
    }
    (void)!write(c, "OPEN\n", 5);
    link::FrameDecoder decoder;
    std::uint8_t byte = 0;
    while (read(c, &byte, 1) == 1) {
      if (decoder.Feed(byte) != link::DecodeResult::kGood) continue;
      const auto body = decoder.Body();
      const Bytes request(body.begin(), body.end() - 1);  // the check byte off
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      received_.notify_all();
      if (const std::optional<Bytes> reply = script_(request)) {
        std::array<std::uint8_t, link::kMaxFrame> frame{};
        const link::EncodeResult r = link::EncodeFrame(*reply, frame);
        (void)!send(c, frame.data(), r.size, MSG_NOSIGNAL);
      }
    }
    std::lock_guard lock(mutex_);
    close(c);
    conn_ = -1;
  }

  Script script_;
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;  // guarded by mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::vector<Bytes> requests_;  // guarded by mutex_
  std::thread thread_;
};

TEST_F(Workflow, ClosingWritesBackOnlyAVersionTheReplyCarried) {
  struct Row {
    const char* name;
    Bytes reply;        // payload of the reply to the version read at close (check added)
    const char* stamp;  // the stamp written back, or nullptr for none
  } rows[] = {
      {"body of 3 bytes", {0x00, 0x02}, nullptr},
      {"body of 5 bytes", {0x00, 0x02, 0x00, 0x00}, nullptr},
      {"body of 6 bytes", {0x00, 0x02, 0x00, 0x00, 0x01}, nullptr},
      {"whole version reply", {0x00, 0x02, 0x00, 0x00, 0x01, 0x07}, "0303fd00010755"},
      // 1.253 sums to 0 already, so its check byte is 0, as the slot's fill is.
      {"whole version reply, check byte 0", {0x00, 0x02, 0x00, 0x00, 0x01, 0xFD}, "0303fd0001fd55"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int versionReads = 0;
    ScriptedDevice device(usb_->bus(), [&](const Bytes& q) -> std::optional<Bytes> {
      if (q == Bytes{0x00, 0x02}) {
        // The start's read gets a whole reply, the close's the row's.
        return ++versionReads == 1 ? Bytes{0x00, 0x02, 0x00, 0x00, 0x01, 0x07} : r.reply;
      }
      if (!q.empty() && q[0] == 0x03) return Bytes{0x03, 0x03};
      return std::nullopt;
    });
    ui::FakeToolkit tk;
    tk.SetTitle(kApplicationTitle);
    tk.SetResource("Bin", "Hex", image_);
    tk.SetResource("Bin", "Chk", ReadFile(QEL_FIRMWARE_DIR "/QEL.chk"));
    host::FakeBus bus;
    host::FakeTransport transport(bus, [&tk](std::function<void()> fn) { tk.Post(std::move(fn)); });
    TForm1 f(tk, transport);
    ASSERT_TRUE(f.Create());
    ASSERT_TRUE(tk.RunUntil([&] { return tk.FindButton("Button1").Visible(); }, 10s))
        << tk.FindLabel("Label8").Text();
    ASSERT_TRUE(tk.CloseBox());
    f.EndLink();
    std::vector<std::string> want{"0002"};
    if (r.stamp) want.push_back(r.stamp);
    want.push_back("0000");
    // The reset gets no reply: the device's thread logs it when it gets to it.
    ASSERT_TRUE(device.WaitForRequests(2 + want.size(), 5s));  // after the opening and version
    std::vector<std::string> atClose;
    const auto requests = device.Requests();
    for (std::size_t i = 2; i < requests.size(); ++i) atClose.push_back(Hex(requests[i]));
    EXPECT_EQ(atClose, want);
  }
}

TEST_F(Workflow, TheLoadButtonDoesNothingOnceTheCloseBegan) {
  sim::Device& d = Plug();
  Start();
  WaitReady();
  // The close's version read then waits its whole second, pumping messages.
  d.SetFaults({.neverReply = true});
  bool pressed = true;
  When([&] { return tk_.GetForm().CloseQueries() > 0; }, [&] { pressed = tk_.Click("Button1"); });
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  EXPECT_FALSE(pressed);
  // The device logs what the link wrote on its own thread: wait for it.
  ASSERT_TRUE(device_->WaitForRequests(4, 5s));  // opening, version, version, reset
  EXPECT_TRUE(RequestsNamed("write-block").empty());
  EXPECT_EQ(RequestNames().back(), "reset");
}

TEST_F(Workflow, MalformedHostRepliesNeverOpenASecondBox) {
  host::FakeHost hostApp(bus_, {.reply = "04AFZZ07"});
  int most = 0;
  int sent = 0;
  tk_.SetBoxResponder([&](const ui::BoxRecord&) {
    most = std::max(most, tk_.OpenBoxes());
    // While the operator reads the box, the host goes on sending malformed replies.
    for (; sent < 20; ++sent) hostApp.Send(fake_.Self(), "04AFY" + std::to_string(sent) + "07");
    tk_.RunUntil([] { return false; }, 100ms);
  });
  Start();
  ASSERT_TRUE(RunUntil([&] { return sent == 20 && tk_.OpenBoxes() == 0; }, 5s));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"'$ZZ' is not a valid integer value."}));
  EXPECT_EQ(form_->ReplyText, "04AFY1907");  // each reply still became the last text
  // The box is gone: the next malformed reply shows one again.
  hostApp.Send(fake_.Self(), "04AFQQ07");
  ASSERT_TRUE(RunUntil([&] { return tk_.Boxes().size() == 2; }, 2s));
}

// A small image (4 blocks), so that loads with slow replies stay short.
Bytes SmallImage() {
  Bytes image(256);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}
Bytes CheckTextOf(const Bytes& image) {
  unsigned sum = 0;
  for (std::uint8_t b : image) sum += b;
  char text[8];
  std::snprintf(text, sizeof text, "%02X\r\n", (256 - sum % 256) % 256);
  return Bytes(text, text + 4);
}

TEST_F(Workflow, AReplyThatArrivesWhileAHandlerBlocksIsTaken) {
  // The device's request number during whose reply wait a host text opens an error box that
  // the operator answers only after the reply wait's second has passed.
  struct Row {
    const char* name;
    std::size_t request;
  } rows[] = {
      {"block write", 4},  // 1 opening, 2 version, 3-6 the four blocks
      {"check", 7},
      {"read-back", 9},  // 8 the stamp
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ui::FakeToolkit tk;
    tk.SetTitle(kApplicationTitle);
    const Bytes image = SmallImage();
    tk.SetResource("Bin", "Hex", image);
    tk.SetResource("Bin", "Chk", CheckTextOf(image));
    tk.SetBoxResponder([&](const ui::BoxRecord& box) {
      if (box.icon == ui::BoxIcon::Error) tk.RunUntil([] { return false; }, 1300ms);
    });
    host::FakeBus bus;
    host::FakeTransport transport(bus, [&tk](std::function<void()> fn) { tk.Post(std::move(fn)); });
    ASSERT_TRUE(transport.RegMsg());
    host::FakeHost hostApp(bus, {.answerBroadcast = false, .reply = std::nullopt});
    sim::Device device(sim::Options{});
    std::string error;
    ASSERT_TRUE(device.Plug(&error)) << error;
    TForm1 f(tk, transport);
    ASSERT_TRUE(f.Create());
    ASSERT_TRUE(tk.RunUntil([&] { return tk.FindButton("Button1").Visible(); }, 10s))
        << tk.FindLabel("Label8").Text();
    // From the load on, the window thread sits in its reply wait. Not at the start: a loaded
    // sanitizer tree could take the start's version reply past its second on top of the delay.
    device.SetFaults({.replyDelayMs = 150});
    hostApp.Answer(transport.Self());  // a late host, recorded, that never sends its version
    ASSERT_TRUE(tk.RunUntil([&] { return f.HostWnd == hostApp.Self(); }, 5s));
    std::thread hostText([&] {
      if (!device.WaitForRequests(r.request, 20s)) return;
      tk.Post([&] {
        const std::string text = "04AFZZ07";
        f.WMCopyData(hostApp.Self(), 0,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      });
    });
    ASSERT_TRUE(tk.Click("Button1"));
    const bool closed = tk.RunUntil([&] { return tk.GetForm().Closed(); }, 30s);
    hostText.join();
    f.EndLink();
    EXPECT_TRUE(closed);
    std::vector<std::string> boxes;
    for (const auto& b : tk.Boxes()) boxes.push_back(b.text);
    EXPECT_EQ(boxes, (std::vector<std::string>{"'$ZZ' is not a valid integer value."}));
    EXPECT_EQ(tk.FindLabel("Label8").Text(), "ЗАГРУЗКА ЗАВЕРШЕНА");
    const Bytes mem = device.Memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));
  }
}

TEST_F(Workflow, HostSendsTogetherBlockAtMostTheTotalBound) {
  std::vector<std::chrono::milliseconds> bounds;
  bus_.OnStall([&](std::chrono::milliseconds b) { bounds.push_back(b); });
  host::FakeHost hostApp(bus_, {.answerBroadcast = false, .stall = true});
  Start();
  // Ten answers, each asking for a version query to a host that never handles it.
  for (int i = 0; i < 10; ++i) hostApp.Answer(fake_.Self());
  ASSERT_TRUE(RunUntil([&] { return recorder_.sent.size() == 10; }, 5s));
  ASSERT_TRUE(tk_.CloseBox());
  EXPECT_EQ(SentTexts().back(), "03B001");  // the hand-back still went out
  ASSERT_EQ(bounds.size(), 11u);
  std::chrono::milliseconds total{0};
  for (auto b : bounds) {
    EXPECT_LE(b, kHostSendBound);
    total += b;
  }
  EXPECT_LE(total, kHostSendTotalBound);
  EXPECT_EQ(bounds.back(), std::chrono::milliseconds{0});
}

TEST_F(Workflow, DelaySurvivesTheTickCounterWrap) {
  tk_.SetTickOffset(0xFFFFFFFFu - 100);
  TForm1& f = Start();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.Delay(300));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);  // the wrap did not end the wait
  EXPECT_LT(took, 10s);    // nor stretch it
}

TEST_F(Workflow, OwnRoadAcrossTheTickCounterWrap) {
  tk_.SetTickOffset(0xFFFFFFFFu - 600);
  Plug();
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
}

}  // namespace
}  // namespace qel::app
