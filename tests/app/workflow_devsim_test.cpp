// The workflow with the real link thread, on real time: the fake window toolkit, the fake
// host bus and an in-process simulated device on a private virtual bus. A few runs that the
// scripted link cannot stand in for (the thread, the driver layer, the device's own timing):
// a load, the operator's cancel, an unplug and the host road. Every other behaviour is a row
// of workflow_test.cpp, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/fake_transport.h"
#include "link/USBTread.h"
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

class DevsimWorkflow : public ::testing::Test {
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

TEST_F(DevsimWorkflow, OwnRoadLoadsTheWholeImage) {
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

TEST_F(DevsimWorkflow, CancelBeforeALoadWritesTheStampBackAndResets) {
  Plug();
  Start();
  WaitReady();
  const std::size_t before = device_->Requests().size();
  ASSERT_TRUE(tk_.Click("Button2"));
  EndProgram();
  ASSERT_TRUE(device_->WaitForRequests(before + 3, 5s));
  std::vector<std::string> names = RequestNames();
  names.erase(names.begin(), names.begin() + static_cast<long>(before));
  EXPECT_EQ(names, (std::vector<std::string>{"read-version", "write-stamp", "reset"}));
  EXPECT_EQ(Hex(RequestsNamed("write-stamp").at(0).payload), "0303fd00010755");
  EXPECT_EQ(device_->ResetCount(), 1);
  EXPECT_EQ(SentTexts().back(), "03B001");
}

TEST_F(DevsimWorkflow, UnplugDuringTheLoadCostsOneRetry) {
  // Pulled out as the 20th block arrives, plugged in again 200 ms later: the link thread finds
  // it again within that block's reply wait, and the retry goes through.
  Plug({.unplugAfterBlocks = 20, .replugAfterMs = 200});
  Start();
  WaitReady();
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Time out"}));
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(device_->ConnectionCount(), 2);
  EXPECT_EQ(linkThreadsMade_, 1);
}

TEST_F(DevsimWorkflow, HostRoadHandsOverLoadsAndHandsBack) {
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

}  // namespace
}  // namespace qel::app
