// The whole workflow on virtual time: the fake window toolkit on its VirtualClock, the fake
// host bus, and a scripted link to the bootloader, each row of a script saying what the
// device answers and when. Nothing sleeps for real, so every wait's bound is exact and a run
// is the same on a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/fake_transport.h"
#include "scripted_link.h"
#include "ui/fake_toolkit.h"
#include "workflow_fixture.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::Hex;
using support::ReadFile;

// A small image (4 blocks), for loads whose details matter more than their length.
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

class Workflow : public support::WorkflowFixture {
 protected:
  Workflow() : WorkflowFixture(ui::FakeTime::kVirtual) {}
  std::vector<std::string> DeviceRequestNames() const override { return device_.RequestNames(); }
  Bytes DeviceMemory() const override { return device_.Boot().Memory(); }

  TForm1& Start() {
    startMs_ = Now();
    return WorkflowFixture::Start(device_.Factory());
  }
  std::uint64_t Now() { return tk_.Clock().Now(); }
  std::vector<std::string> NamesSince(std::size_t from) {
    std::vector<std::string> names = device_.RequestNames();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(from));
    return names;
  }
  // Each box's opening moment on the clock.
  void RecordBoxTimes() {
    tk_.SetBoxResponder([this](const ui::BoxRecord&) { boxAt_.push_back(Now()); });
  }

  support::ScriptedDevice device_{tk_.Clock()};
  std::uint64_t startMs_ = 0;
  std::vector<std::uint64_t> boxAt_;
};

const std::vector<std::string> kTimeOutsThenErrorWrite{"Time out", "Time out", "Time out",
                                                       "Time out", "Error Write"};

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
    ui::FakeToolkit tk(ui::FakeTime::kVirtual);
    if (r.hex) tk.SetResource("Bin", "Hex", *r.hex);
    if (r.chk) tk.SetResource("Bin", "Chk", *r.chk);
    host::FakeBus bus;
    host::FakeTransport transport(bus, [&tk](std::function<void()> fn) { tk.Post(std::move(fn)); });
    support::ScriptedDevice device(tk.Clock());
    TForm1 f(tk, transport, device.Factory());
    EXPECT_FALSE(f.Create()) << r.name;
    ASSERT_EQ(tk.Boxes().size(), 1u) << r.name;
    EXPECT_EQ(tk.Boxes()[0].icon, ui::BoxIcon::Error) << r.name;
    EXPECT_FALSE(tk.FindTimer("Timer1").Enabled()) << r.name;
    EXPECT_FALSE(tk.GetForm().Shown()) << r.name;
    tk.AdvanceBy(2000);
    EXPECT_EQ(device.LinksMade(), 0) << r.name;
  }
}

TEST_F(Workflow, OwnRoadLoadsTheWholeImage) {
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
  EXPECT_TRUE(Shown("Button2"));
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();

  ExpectTheWindowAfterAGoodLoad();

  // Opening, version, 260 blocks in order, then check, stamp, read-back and reset.
  const auto& requests = device_.Requests();
  ASSERT_EQ(requests.size(), 266u);
  EXPECT_EQ(requests[0].name, "opening");
  EXPECT_EQ(requests[1].name, "read-version");
  const auto writes = device_.RequestsNamed("write-block");
  ASSERT_EQ(writes.size(), 260u);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const std::size_t addr = writes[k].payload[2] | (writes[k].payload[3] << 8);
    EXPECT_EQ(addr, 64 * k);
  }
  EXPECT_EQ(NamesSince(262),
            (std::vector<std::string>{"read-check", "write-stamp", "read-version", "reset"}));
  EXPECT_EQ(Hex(device_.RequestsNamed("read-check").at(0).payload), "0101ff4000");
  EXPECT_EQ(Hex(device_.RequestsNamed("write-stamp").at(0).payload), "0303fd00020a55");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(device_.Boot().Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));
  EXPECT_EQ(device_.Boot().ResetCount(), 1);
  EXPECT_EQ(device_.LinksMade(), 1);
  // The link starts when the host has had its 500 ms; the window closes itself 2000 ms after
  // the hand-back, and the close hands back once more.
  EXPECT_EQ(requests[0].atMs - startMs_, 500u + 500u + 1u);
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"03B001", "03B001"}));
  EXPECT_EQ(recorder_.sent[1].tick - recorder_.sent[0].tick, 2000u);
}

struct StartRow {
  const char* name;
  bool plugged;
  bool heldByAnother;
  std::vector<support::Row> script;
  const char* status;
  std::uint64_t statusAtMs;  // after the start: the host's 500 ms, the link's 500 ms, the waits
};

void PrintTo(const StartRow& r, std::ostream* os) {
  *os << r.name;
}

class WorkflowStart : public Workflow, public ::testing::WithParamInterface<StartRow> {};

TEST_P(WorkflowStart, FailedStartLeavesOnlyCancel) {
  const StartRow& r = GetParam();
  device_.SetPlugged(r.plugged);
  device_.SetRows(r.script);
  support::ScriptedLink other(device_, {});
  if (r.heldByAnother) {
    other.Start();
    tk_.AdvanceBy(100);
    ASSERT_TRUE(other.DeviceIsOpen());
  }
  Start();
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") != "     "; }, 10s));
  EXPECT_EQ(Text("Label8"), r.status);
  EXPECT_EQ(Now() - startMs_, r.statusAtMs);
  EXPECT_FALSE(Shown("Button1"));
  EXPECT_TRUE(Shown("Button2"));
  ASSERT_TRUE(tk_.Click("Button2"));
  EndProgram();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkflowStart,
    ::testing::Values(
        StartRow{"NoDevice", false, false, {}, "НЕТ УСТРОЙСТВА", 1000},
        StartRow{"HeldByAnotherProgram", true, true, {}, "НЕТ УСТРОЙСТВА", 1000},
        // The opening's take is seen at the next 10 ms poll; the version's whole second follows.
        StartRow{"NeverReplies", true, false, {{"", 0, support::Nothing()}}, "НЕТ СВЯЗИ", 2010},
        // A reply the bootloader would never send is still not a version.
        StartRow{"RepliesOnlyWithGarbage",
                 true,
                 false,
                 {{"", 0, support::Line({0x41, 0x0F, 0x0F, 0x13, 0x05, 0x04})}},
                 "НЕТ СВЯЗИ",
                 2010}),
    [](const ::testing::TestParamInfo<StartRow>& i) { return std::string(i.param.name); });

// Drawing never holds up the wire: each block's request is placed before the bar's step for
// the block before it is drawn, and the bar still shows every step in order.
TEST_F(Workflow, TheNextBlockIsPlacedBeforeTheBarStepIsDrawn) {
  std::vector<int> drawnWhenPlaced;  // per block write placed: the highest step drawn by then
  device_.OnPlaced([this, &drawnWhenPlaced](const Bytes& payload) {
    if (payload.size() == 68 && payload[0] == 0x02) drawnWhenPlaced.push_back(MaxProgress());
  });
  Start();
  WaitReady();
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  ExpectTheWindowAfterAGoodLoad();
  ASSERT_EQ(drawnWhenPlaced.size(), 260u);
  for (int k = 0; k < 260; ++k) {
    SCOPED_TRACE(k);
    // Block k goes out with step k-1 not yet drawn, step k-2 drawn (step 0 is the bar's
    // starting position, so no change shows before step 1).
    if (k >= 3) {
      EXPECT_EQ(drawnWhenPlaced[static_cast<std::size_t>(k)], k - 2);
    } else {
      EXPECT_LE(drawnWhenPlaced[static_cast<std::size_t>(k)], 0);
    }
  }
  std::vector<int> steps;
  for (const auto& c : tk_.History())
    if (c.control == "ProgressBar1" && c.property == "position")
      steps.push_back(std::stoi(c.value));
  // Every step after the starting position once, in order.
  std::vector<int> expected(259);
  for (int k = 1; k < 260; ++k) expected[static_cast<std::size_t>(k - 1)] = k;
  EXPECT_EQ(steps, expected);
}

TEST_F(Workflow, DeviceSilentDuringTheLoad) {
  Start();
  WaitReady();
  device_.SetRows({{"", 0, support::Nothing()}});
  RecordBoxTimes();
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return tk_.Boxes().size() == 5; }, 15s));
  EXPECT_EQ(BoxTexts(), kTimeOutsThenErrorWrite);
  for (const auto& b : tk_.Boxes()) {
    EXPECT_EQ(b.title, kApplicationTitle);
    EXPECT_EQ(b.icon, ui::BoxIcon::None);
    EXPECT_TRUE(b.formDisabled);
  }
  // Each attempt waits its whole second for the reply; "Error Write" follows the fourth
  // "Time out" at once.
  ASSERT_EQ(boxAt_.size(), 5u);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(boxAt_[k] - boxAt_[k - 1], 1000u) << k;
  EXPECT_EQ(boxAt_[4], boxAt_[3]);
  EXPECT_TRUE(tk_.FindProgressBar("ProgressBar1").Visible());
  EXPECT_FALSE(Shown("Button1"));
  EXPECT_FALSE(Shown("Button2"));
  EXPECT_EQ(Text("Label8"), "     ");
  // Opening, version, four writes of the first block.
  EXPECT_EQ(device_.Requests().size(), 6u);
  EXPECT_EQ(device_.RequestsNamed("write-block").size(), 4u);
  // Closing now sends only the hand-back: no stamp, no reset.
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  EXPECT_EQ(device_.Requests().size(), 6u);
  EXPECT_EQ(SentTexts().back(), "03B001");
}

TEST_F(Workflow, WriteRepliesThatReportFailureAreRetriedSilently) {
  Start();
  WaitReady();
  device_.SetFaults({.writeReplyFirstByte = 0x03});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return !tk_.Boxes().empty(); }, 15s));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Error Write"}));
  const auto writes = device_.RequestsNamed("write-block");
  ASSERT_EQ(writes.size(), 4u);
  for (const auto& w : writes)
    EXPECT_EQ(Hex(Bytes(w.payload.begin(), w.payload.begin() + 4)), "02020000");
}

TEST_F(Workflow, WrongCheckValueStopsBeforeTheStamp) {
  Start();
  WaitReady();
  device_.SetFaults({.wrongCheck = true});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") == "Ошибка CRC"; }, 30s));
  tk_.AdvanceBy(3000);
  EXPECT_FALSE(Closed());
  EXPECT_TRUE(device_.RequestsNamed("write-stamp").empty());
  EXPECT_TRUE(device_.RequestsNamed("reset").empty());
  EXPECT_FALSE(tk_.FindTimer("Timer2").Enabled());
}

TEST_F(Workflow, FailedReadBackShowsNoLink) {
  Start();
  WaitReady();
  // The next version read is the read-back after the stamp.
  device_.SetRows({{"read-version", 1, support::Nothing()}});
  ASSERT_TRUE(tk_.Click("Button1"));
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") == "Нет связи"; }, 30s));
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(device_.RequestsNamed("write-stamp").size(), 1u);
  EXPECT_TRUE(device_.RequestsNamed("reset").empty());
  EXPECT_FALSE(tk_.FindTimer("Timer2").Enabled());
  for (const std::string& t : SentTexts()) EXPECT_NE(t, "03B001");
}

// What the device does to one block write in the middle of a load, and what the operator
// sees of it. Each attempt that gets no good reply costs a "Time out" and is retried.
struct FaultRow {
  const char* name;
  std::vector<support::Row> script;  // set once the device is ready
  std::vector<std::string> boxes;
  const char* status;
  std::size_t writes;  // block writes the device received
  bool loaded;         // the whole image is in the device's memory
};

void PrintTo(const FaultRow& r, std::ostream* os) {
  *os << r.name;
}

class WorkflowFault : public Workflow, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(WorkflowFault, DuringTheLoad) {
  const FaultRow& r = GetParam();
  Start();
  WaitReady();
  device_.SetRows(r.script);
  ASSERT_TRUE(tk_.Click("Button1"));
  // A load that went through closes the window; one that did not ends on "Error Write" or
  // with its status.
  const auto ended = [&] {
    const std::string status = Text("Label8");
    return Closed() || (status != "     " && status != "ЗАГРУЗКА ЗАВЕРШЕНА") ||
           (!tk_.Boxes().empty() && tk_.Boxes().back().text == "Error Write");
  };
  ASSERT_TRUE(RunUntil(ended, 60s)) << "Label8: " << Text("Label8");
  EXPECT_EQ(BoxTexts(), r.boxes);
  EXPECT_EQ(Text("Label8"), r.status);
  EXPECT_EQ(device_.RequestsNamed("write-block").size(), r.writes);
  EXPECT_EQ(MemoryHoldsImage(), r.loaded);
}

const std::vector<std::string> kOneTimeOut{"Time out"};

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkflowFault,
    ::testing::Values(
        // The reply after the wait, while the retry is out: replies are not matched to their
        // requests, so from here on each request takes the reply to the one before it, and
        // the check read gets a block's. The image is in, the operator reads a CRC error.
        FaultRow{"LateReply",
                 {{"write-block", 10, support::Own(1100)}},
                 kOneTimeOut,
                 "Ошибка CRC",
                 261,
                 true},
        // A frame whose check fails: the link closes and opens the device again.
        FaultRow{"BadFrame",
                 {{"write-block", 10, support::Line({0x0F, 0x0F, 0x02, 0x02, 0x00, 0x04})}},
                 kOneTimeOut,
                 "ЗАГРУЗКА ЗАВЕРШЕНА",
                 261,
                 true},
        // A reply cut short: the retry's reply then ends that frame, which fails its check, so
        // the device is opened again and the retry after that goes through.
        FaultRow{"HalfAFrame",
                 {{"write-block", 10, support::Line({0x0F, 0x0F, 0x02, 0x02})}},
                 {"Time out", "Time out"},
                 "ЗАГРУЗКА ЗАВЕРШЕНА",
                 262,
                 true},
        // Bytes before the frame are skipped; the reply is good.
        FaultRow{"NoiseBeforeTheReply",
                 {{"write-block", 10,
                   support::Line({0x41, 0x04, 0x0F, 0x0F, 0x02, 0x02, 0x40, 0x02, 0xBA, 0x04})}},
                 {},
                 "ЗАГРУЗКА ЗАВЕРШЕНА",
                 260,
                 true},
        // Pulled out and plugged in again: the link opens it again and the retry goes through.
        // (The write that met the unplug counts as received, as the simulator logs it.)
        FaultRow{"UnplugAndReplug",
                 {{"write-block", 10, support::Unplug(200)}},
                 kOneTimeOut,
                 "ЗАГРУЗКА ЗАВЕРШЕНА",
                 261,
                 true},
        // Pulled out for good: no retry can be written.
        FaultRow{"UnplugForGood",
                 {{"write-block", 10, support::Unplug()}},
                 kTimeOutsThenErrorWrite,
                 "     ",
                 10,
                 false},
        // A reply that is a version, not the block's.
        FaultRow{"WrongReply",
                 {{"write-block", 10, support::Reply({0x00, 0x02, 0x00, 0x00, 0x01, 0x07})}},
                 {},
                 "ЗАГРУЗКА ЗАВЕРШЕНА",
                 261,
                 true}),
    [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

// The operator closes before any load: the version is read back, the stamp it carried written
// again, and the device reset; then the host is told. Each row is what the device answers to
// that read.
struct CloseRow {
  const char* name;
  std::vector<support::Row> script;  // set once the device is ready
  std::vector<std::string> atClose;  // the requests the close writes, in hex
  std::uint64_t closeTakesMs;        // from the close box to the window closed
};

void PrintTo(const CloseRow& r, std::ostream* os) {
  *os << r.name;
}

class WorkflowClose : public Workflow, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(WorkflowClose, BeforeALoad) {
  const CloseRow& r = GetParam();
  Start();
  WaitReady();
  device_.SetRows(r.script);
  const std::size_t before = device_.Requests().size();
  const std::uint64_t closeAt = Now();
  ASSERT_TRUE(tk_.CloseBox());
  EXPECT_EQ(Now() - closeAt, r.closeTakesMs);
  form_->EndLink();
  std::vector<std::string> atClose;
  for (std::size_t i = before; i < device_.Requests().size(); ++i)
    atClose.push_back(Hex(device_.Requests()[i].payload));
  EXPECT_EQ(atClose, r.atClose);
  EXPECT_EQ(device_.Boot().ResetCount(), 1);
  EXPECT_EQ(SentTexts().back(), "03B001");
}

support::Row VersionReadAnswers(Bytes payload) {
  return {"read-version", 1, support::Reply(std::move(payload))};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkflowClose,
    ::testing::Values(
        // Each exchange: the link's 5 ms pause after the reply before it, then the reply 2 ms
        // after the request.
        CloseRow{"TheDeviceAnswers", {}, {"0002", "0303fd00010755", "0000"}, 14},
        // The read waits its whole second; no stamp, the reset all the same.
        CloseRow{"TheDeviceIsSilent", {{"", 0, support::Nothing()}}, {"0002", "0000"}, 1000},
        // Only a version the reply carried is written back: a short body would write back its
        // check byte or the slot's zero fill.
        CloseRow{"ABodyOf3Bytes", {VersionReadAnswers({0x00, 0x02})}, {"0002", "0000"}, 7},
        CloseRow{
            "ABodyOf5Bytes", {VersionReadAnswers({0x00, 0x02, 0x00, 0x00})}, {"0002", "0000"}, 7},
        CloseRow{"ABodyOf6Bytes",
                 {VersionReadAnswers({0x00, 0x02, 0x00, 0x00, 0x01})},
                 {"0002", "0000"},
                 7},
        CloseRow{"AnotherWholeVersion",
                 {VersionReadAnswers({0x00, 0x02, 0x00, 0x00, 0x01, 0x08})},
                 {"0002", "0303fd00010855", "0000"},
                 14},
        // 1.253 sums to 0 already, so its check byte is 0, as the slot's fill is.
        CloseRow{"AWholeVersionWhoseCheckByteIs0",
                 {VersionReadAnswers({0x00, 0x02, 0x00, 0x00, 0x01, 0xFD})},
                 {"0002", "0303fd0001fd55", "0000"},
                 14}),
    [](const ::testing::TestParamInfo<CloseRow>& i) { return std::string(i.param.name); });

TEST_F(Workflow, ClosingWithinTheFirstHalfSecondOnlyHandsBack) {
  Start();
  tk_.AdvanceBy(499);
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  tk_.AdvanceBy(1000);
  EXPECT_EQ(device_.LinksMade(), 0);
  EXPECT_TRUE(device_.Requests().empty());
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"03B001"}));
  EXPECT_EQ(recorder_.sent.back().status, host::SendStatus::NoReceiver);
}

TEST_F(Workflow, HostRoadHandsOverLoadsAndHandsBack) {
  host::FakeHost hostApp(bus_);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); }, 5s));
  EXPECT_EQ(Text("Label5"), "2.7");
  EXPECT_TRUE(form_->HostMode);
  EXPECT_EQ(form_->HostWnd, hostApp.Self());
  tk_.AdvanceBy(1000);
  EXPECT_EQ(tk_.FindTimer("Timer1").Fired(), 0);
  EXPECT_EQ(device_.LinksMade(), 0);
  PressLoadOnTheHostRoad(hostApp);
  EXPECT_EQ(device_.LinksMade(), 1);
  // The host has 2000 ms to let the device go, the link 500 ms to open it.
  EXPECT_EQ(device_.Requests().at(0).atMs - recorder_.sent.at(1).tick, 2000u + 500u + 1u);
}

TEST_F(Workflow, LateHostAnswerLoadsThroughTheOneLinkThread) {
  host::FakeHost hostApp(bus_, {.answerBroadcast = false});
  Start();
  WaitReady();  // the own road found the device
  EXPECT_EQ(Text("Label5"), "1.7");
  hostApp.Answer(fake_.Self());
  ASSERT_TRUE(RunUntil([&] { return Text("Label5") == "2.7"; }, 5s));
  EXPECT_TRUE(form_->HostMode);
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  EXPECT_EQ(device_.LinksMade(), 1);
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
  tk_.AdvanceBy(50);
  EXPECT_EQ(Text("Label5"), "X.X");
  // A stranger, even with "AF", is ignored; the recorded host is heard.
  stranger.Send(fake_.Self(), "04AF020A");
  tk_.AdvanceBy(50);
  EXPECT_EQ(Text("Label5"), "X.X");
  EXPECT_FALSE(form_->HostMode);
  hostApp.Send(fake_.Self(), "04AF0103");
  ASSERT_TRUE(RunUntil([&] { return Text("Label5") == "1.3"; }, 2s));
  EXPECT_TRUE(Shown("Button1"));
  EXPECT_EQ(form_->ReplyText, "04AF0103");
}

TEST_F(Workflow, TheHostThatAnsweredFirstIsKept) {
  host::FakeHost first(bus_, {.reply = std::nullopt});
  Start();
  ASSERT_TRUE(RunUntil([&] { return form_->HostWnd == first.Self(); }, 5s));
  // Another party answers later: never asked, never heard, never handed the device back.
  host::FakeHost second(bus_, {.answerBroadcast = false, .reply = "04AF0309"});
  second.Answer(fake_.Self());
  // The first host answering again is asked again; answers are handled in order.
  first.Answer(fake_.Self());
  ASSERT_TRUE(RunUntil([&] { return first.Texts().size() == 2; }, 5s));
  second.Send(fake_.Self(), "04AF0309");
  tk_.AdvanceBy(50);
  EXPECT_EQ(form_->HostWnd, first.Self());
  EXPECT_EQ(Text("Label5"), "X.X");
  ASSERT_TRUE(tk_.CloseBox());
  EXPECT_EQ(first.Texts(), (std::vector<std::string>{"02B1", "02B1", "03B001"}));
  EXPECT_TRUE(second.Texts().empty());
}

// An answer that names no window (a zero wParam) can be no host: nothing could be sent to it
// and none of its texts would ever match. Taking it would stop the answer timer and leave the
// window waiting for a version that never comes, so the own road still starts.
TEST_F(Workflow, AnAnswerThatNamesNoWindowIsIgnored) {
  Start();
  bus_.PostAnswer("", fake_.Self(), "", 0);
  WaitReady();
  EXPECT_TRUE(form_->HostWnd.empty());
  EXPECT_EQ(Text("Label5"), "1.7");
  EXPECT_TRUE(SentTexts().empty());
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
  bus_.OnStall([&](std::chrono::milliseconds b) {
    bounds.push_back(b);
    tk_.Clock().AdvanceBy(static_cast<std::uint64_t>(b.count()));
  });
  host::FakeHost hostApp(bus_, {.stall = true});
  Start();
  ASSERT_TRUE(RunUntil([&] { return !form_->HostWnd.empty(); }, 5s));
  const std::uint64_t closeAt = Now();
  ASSERT_TRUE(tk_.CloseBox());
  ASSERT_EQ(bounds.size(), 2u);  // the version query and the hand-back
  for (auto b : bounds) EXPECT_EQ(b, kHostSendBound);
  EXPECT_EQ(recorder_.sent.back().status, host::SendStatus::TimedOut);
  EXPECT_EQ(Now() - closeAt, 5000u);
}

TEST_F(Workflow, HostSendsTogetherBlockAtMostTheTotalBound) {
  std::vector<std::chrono::milliseconds> bounds;
  bus_.OnStall([&](std::chrono::milliseconds b) {
    bounds.push_back(b);
    tk_.Clock().AdvanceBy(static_cast<std::uint64_t>(b.count()));
  });
  host::FakeHost hostApp(bus_, {.answerBroadcast = false, .stall = true});
  Start();
  // Ten answers, each asking for a version query to a host that never handles it.
  for (int i = 0; i < 10; ++i) hostApp.Answer(fake_.Self());
  ASSERT_TRUE(RunUntil([&] { return recorder_.sent.size() == 10; }, 60s));
  ASSERT_TRUE(tk_.CloseBox());
  EXPECT_EQ(SentTexts().back(), "03B001");  // the hand-back still went out
  ASSERT_EQ(bounds.size(), 11u);
  std::chrono::milliseconds total{0};
  for (auto b : bounds) {
    EXPECT_LE(b, kHostSendBound);
    total += b;
  }
  EXPECT_EQ(total, kHostSendTotalBound);
  EXPECT_EQ(bounds.back(), std::chrono::milliseconds{0});
}

TEST_F(Workflow, CloseDuringALoadWaitsForTheLoadToEnd) {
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
  Start();
  WaitReady();
  When([&] { return Progress() >= 10; },
       [&] {
         device_.SetRows({{"", 0, support::Nothing()}});
         tk_.CloseBox();
       });
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();  // the load ran into its timeouts, every box closed at once, then it ended
  EXPECT_EQ(BoxTexts(), kTimeOutsThenErrorWrite);
  for (const auto& b : tk_.Boxes()) EXPECT_TRUE(b.closedAtOnce);
}

TEST_F(Workflow, ALateHostReplyDuringALoadNeverStartsASecondLoad) {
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
  EXPECT_EQ(device_.RequestsNamed("write-block").size(), 260u);
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_EQ(hostApp.Texts(), (std::vector<std::string>{"02B1", "03B000", "03B001", "03B001"}));
}

TEST_F(Workflow, AReplyThatArrivesDuringTimeOutIsNotTakenForTheRetry) {
  Start();
  WaitReady();
  // The first block's reply comes after the wait; the operator reads "Time out" meanwhile.
  device_.SetRows({{"write-block", 1, support::Own(1100)}});
  tk_.SetBoxResponder([&](const ui::BoxRecord&) { tk_.AdvanceBy(1100); });
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Time out"}));
  EXPECT_EQ(device_.RequestsNamed("write-block").size(), 261u);
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
}

// Whether the opening request's reply comes before the version request is placed or after
// (a slow device), it is never taken for the version's.
class OpeningReply : public Workflow, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OpeningReply, IsNotTakenForTheVersion) {
  device_.SetFaults({.replyToOpening = true});
  device_.timing.replyMs = GetParam();
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
}

INSTANTIATE_TEST_SUITE_P(ReplyDelayMs, OpeningReply, ::testing::Values(0u, 50u, 300u, 900u));

TEST_F(Workflow, TheWaitForTheOpeningRequestIsBounded) {
  // The line is never quiet: the link never takes a request.
  device_.SetLineQuiet(false);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Text("Label8") != "     "; }, 10s));
  EXPECT_EQ(Text("Label8"), "НЕТ СВЯЗИ");
  // The opening's bounded wait (1000 ms), then the version's: 100 ms for the opening to be
  // taken before it is replaced, and the reply's second.
  EXPECT_EQ(Now() - startMs_, 500u + 500u + 1000u + 100u + 1000u);
  EXPECT_TRUE(device_.Requests().empty());
}

TEST_F(Workflow, TheLoadButtonDoesNothingOnceTheCloseBegan) {
  Start();
  WaitReady();
  // The close's version read then waits its whole second, pumping messages.
  device_.SetRows({{"", 0, support::Nothing()}});
  bool pressed = true;
  When([&] { return tk_.GetForm().CloseQueries() > 0; }, [&] { pressed = tk_.Click("Button1"); });
  ASSERT_TRUE(tk_.CloseBox());
  form_->EndLink();
  EXPECT_FALSE(pressed);
  EXPECT_EQ(device_.RequestNames(),
            (std::vector<std::string>{"opening", "read-version", "read-version", "reset"}));
}

TEST_F(Workflow, MalformedHostRepliesNeverOpenASecondBox) {
  host::FakeHost hostApp(bus_, {.reply = "04AFZZ07"});
  int most = 0;
  int sent = 0;
  tk_.SetBoxResponder([&](const ui::BoxRecord&) {
    most = std::max(most, tk_.OpenBoxes());
    // While the operator reads the box, the host goes on sending malformed replies.
    for (; sent < 20; ++sent) hostApp.Send(fake_.Self(), "04AFY" + std::to_string(sent) + "07");
    tk_.AdvanceBy(100);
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
    ui::FakeToolkit tk(ui::FakeTime::kVirtual);
    tk.SetTitle(kApplicationTitle);
    const Bytes image = SmallImage();
    tk.SetResource("Bin", "Hex", image);
    tk.SetResource("Bin", "Chk", CheckTextOf(image));
    tk.SetBoxResponder([&](const ui::BoxRecord& box) {
      if (box.icon == ui::BoxIcon::Error) tk.AdvanceBy(1300);
    });
    host::FakeBus bus;
    host::FakeTransport transport(bus, [&tk](std::function<void()> fn) { tk.Post(std::move(fn)); });
    ASSERT_TRUE(transport.RegMsg());
    host::FakeHost hostApp(bus, {.answerBroadcast = false, .reply = std::nullopt});
    support::ScriptedDevice device(tk.Clock());
    TForm1 f(tk, transport, device.Factory());
    ASSERT_TRUE(f.Create());
    ASSERT_TRUE(tk.RunUntil([&] { return tk.FindButton("Button1").Visible(); }, 10s))
        << tk.FindLabel("Label8").Text();
    // From the load on, the window thread sits in its reply wait.
    device.timing.replyMs = 150;
    hostApp.Answer(transport.Self());  // a late host, recorded, that never sends its version
    ASSERT_TRUE(tk.RunUntil([&] { return f.HostWnd == hostApp.Self(); }, 5s));
    device.OnRequest([&](std::size_t n) {
      if (n != r.request) return;
      tk.Post([&] {
        const std::string text = "04AFZZ07";
        f.WMCopyData(hostApp.Self(), 0,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      });
    });
    ASSERT_TRUE(tk.Click("Button1"));
    EXPECT_TRUE(tk.RunUntil([&] { return tk.GetForm().Closed(); }, 30s));
    f.EndLink();
    std::vector<std::string> boxes;
    for (const auto& b : tk.Boxes()) boxes.push_back(b.text);
    EXPECT_EQ(boxes, (std::vector<std::string>{"'$ZZ' is not a valid integer value."}));
    EXPECT_EQ(tk.FindLabel("Label8").Text(), "ЗАГРУЗКА ЗАВЕРШЕНА");
    const Bytes& mem = device.Boot().Memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));
  }
}

TEST_F(Workflow, DelaySurvivesTheTickCounterWrap) {
  tk_.SetTickOffset(0xFFFFFFFFu - 100);
  TForm1& f = Start();
  const std::uint64_t t0 = Now();
  EXPECT_FALSE(f.Delay(300));
  // Neither ended by the wrap nor stretched by it.
  EXPECT_EQ(Now() - t0, 300u);
}

TEST_F(Workflow, OwnRoadAcrossTheTickCounterWrap) {
  tk_.SetTickOffset(0xFFFFFFFFu - 600);
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
}

}  // namespace
}  // namespace qel::app
