#include "workflow_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/layout.h"

namespace qel::support {

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string Hex(const Bytes& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : bytes) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

void RecordingTransport::Broadcast() {
  ++broadcasts;
  inner_.Broadcast();
}

host::SendStatus RecordingTransport::SendCopyData(const host::Handle& to, std::uint32_t dwData,
                                                  std::span<const std::uint8_t> data,
                                                  std::chrono::milliseconds bound) {
  Sent s{std::string(data.begin(), data.end()), tk_.GetTickCount(), tk_.History().size(),
         deviceRequests_(), host::SendStatus::Delivered};
  s.status = inner_.SendCopyData(to, dwData, data, bound);
  sent.push_back(s);
  return s.status;
}

void WorkflowFixture::SetUp() {
  image_ = ReadFile(QEL_FIRMWARE_DIR "/QEL.bin");
  ASSERT_EQ(image_.size(), 16640u);
  // As the entry does: the host messages first, then the title and the window.
  ASSERT_TRUE(recorder_.RegMsg());
  tk_.SetTitle(app::kApplicationTitle);
  tk_.SetResource("Bin", "Hex", image_);
  tk_.SetResource("Bin", "Chk", ReadFile(QEL_FIRMWARE_DIR "/QEL.chk"));
}

app::TForm1& WorkflowFixture::Start(link::LinkFactory factory) {
  form_ = std::make_unique<app::TForm1>(tk_, recorder_, std::move(factory));
  EXPECT_TRUE(form_->Create());
  return *form_;
}

void WorkflowFixture::When(std::function<bool()> cond, std::function<void()> action) {
  ui::Timer& t = tk_.CreateTimer("Watch" + std::to_string(watchers_++), 5);
  t.OnTimer([&t, cond = std::move(cond), action = std::move(action)] {
    if (!cond()) return;
    t.SetEnabled(false);
    action();
  });
  t.SetEnabled(true);
}

void WorkflowFixture::WaitReady() {
  ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); })) << "Label8: " << Text("Label8");
}

void WorkflowFixture::EndProgram() {
  ASSERT_TRUE(RunUntil([&] { return Closed(); }, std::chrono::seconds(60)));
  form_->EndLink();
}

void WorkflowFixture::PressLoadOnTheHostRoad(const host::FakeHost& hostApp) {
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
}

void WorkflowFixture::ExpectTheWindowAfterAGoodLoad() {
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_EQ(Text("Label5"), "2.10");
  EXPECT_FALSE(tk_.FindLabel("Label6").Visible());
  EXPECT_FALSE(tk_.FindLabel("Label7").Visible());
  EXPECT_FALSE(tk_.FindProgressBar("ProgressBar1").Visible());
  EXPECT_EQ(tk_.FindProgressBar("ProgressBar1").Max(), 259);
  EXPECT_EQ(MaxProgress(), 259);
  EXPECT_TRUE(tk_.Boxes().empty());
  EXPECT_EQ(tk_.FindTimer("Timer2").Fired(), 1);
}

int WorkflowFixture::MaxProgress() {
  int max = -1;
  for (const auto& c : tk_.History())
    if (c.control == "ProgressBar1" && c.property == "position")
      max = std::max(max, std::stoi(c.value));
  return max;
}

std::vector<std::string> WorkflowFixture::BoxTexts() {
  std::vector<std::string> t;
  for (const auto& b : tk_.Boxes()) t.push_back(b.text);
  return t;
}

std::vector<std::string> WorkflowFixture::SentTexts() {
  std::vector<std::string> t;
  for (const auto& s : recorder_.sent) t.push_back(s.text);
  return t;
}

bool WorkflowFixture::MemoryHoldsImage() {
  const Bytes mem = DeviceMemory();
  return mem.size() >= image_.size() && std::equal(image_.begin(), image_.end(), mem.begin());
}

bool WorkflowFixture::LoadWasInBy(std::size_t at) {
  // Not a count of requests: with the real link thread a request it has not taken within the
  // bounded hand-over wait is replaced by the next (the opening, when the link is slow to open
  // the device), so the log can be shorter with the whole load in it.
  const std::vector<std::string> names = DeviceRequestNames();
  std::size_t blocks = 0;
  bool check = false, stamp = false;
  for (std::size_t k = 0; k < at && k < names.size(); ++k) {
    const std::string& n = names[k];
    if (n == "write-block") ++blocks;
    if (n == "read-check") check = true;
    if (n == "write-stamp") stamp = true;
    if (n == "read-version" && stamp) return blocks >= image_.size() / 64 && check;
  }
  return false;
}

}  // namespace qel::support
