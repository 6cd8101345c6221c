// What the workflow's two test files share: the embedded image as the program carries it, the
// fake host bus with a transport that stamps every send, the fake window and what a test reads
// of it, and the operator's hand inside a running handler. Each file adds its device and link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Bootloader.h"
#include "host/fake_transport.h"
#include "ui/fake_toolkit.h"

namespace qel::support {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path);
std::string Hex(const Bytes& bytes);

// Sends go through the fake bus; each one is stamped with the tick counter and how far the
// window's history and the device's requests had got, so tests can order host notices against
// the load.
class RecordingTransport : public host::Transport {
 public:
  struct Sent {
    std::string text;
    std::uint32_t tick;
    std::size_t historyAt;
    std::size_t deviceRequestsAt;
    host::SendStatus status;
  };
  RecordingTransport(host::Transport& inner, ui::FakeToolkit& tk,
                     std::function<std::size_t()> deviceRequests)
      : inner_(inner), tk_(tk), deviceRequests_(std::move(deviceRequests)) {}

  bool RegMsg() override { return inner_.RegMsg(); }
  host::Handle Self() const override { return inner_.Self(); }
  void SetEvents(host::Events e) override { inner_.SetEvents(std::move(e)); }
  void Broadcast() override;
  host::SendStatus SendCopyData(const host::Handle& to, std::uint32_t dwData,
                                std::span<const std::uint8_t> data,
                                std::chrono::milliseconds bound) override;

  std::vector<Sent> sent;
  int broadcasts = 0;

 private:
  host::Transport& inner_;
  ui::FakeToolkit& tk_;
  std::function<std::size_t()> deviceRequests_;
};

class WorkflowFixture : public ::testing::Test {
 protected:
  explicit WorkflowFixture(ui::FakeTime time) : tk_(time) {}
  // The embedded image and its check text, the host messages registered, the title set.
  void SetUp() override;
  void TearDown() override { form_.reset(); }

  // ---- The device, as each file has it ----
  virtual std::vector<std::string> DeviceRequestNames() const = 0;
  virtual Bytes DeviceMemory() const = 0;

  // Makes the window with this link factory and runs its creation steps.
  app::TForm1& Start(link::LinkFactory factory);
  // Runs action once, from inside whatever handler is pumping messages (such as the load's
  // reply waits), as soon as cond holds: an operator acting while a handler runs.
  void When(std::function<bool()> cond, std::function<void()> action);
  bool RunUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return tk_.RunUntil(pred, bound);
  }
  // Waits for the own road to show the device's version.
  void WaitReady();
  // Closes the window and ends the program as the entry does.
  void EndProgram();
  // With the host's version shown: presses the load and checks what the host and the device
  // saw: the hand-over with both buttons hidden, the whole load, the hand-back only after it
  // reached the device, the self-close.
  void PressLoadOnTheHostRoad(const host::FakeHost& hostApp);
  // After a whole load of the embedded image on the own road: the new version shown, the bar
  // gone after reaching its end, no box, the self-close timer fired once.
  void ExpectTheWindowAfterAGoodLoad();

  std::string Text(const char* label) { return tk_.FindLabel(label).Text(); }
  bool Shown(const char* button) { return tk_.FindButton(button).Visible(); }
  bool Closed() { return tk_.GetForm().Closed(); }
  int Progress() { return tk_.FindProgressBar("ProgressBar1").Position(); }
  int MaxProgress();
  std::vector<std::string> BoxTexts();
  std::vector<std::string> SentTexts();
  bool MemoryHoldsImage();
  // Whether the first `at` requests the device received hold every block, the check, the
  // stamp and the read-back after it.
  bool LoadWasInBy(std::size_t at);

  Bytes image_;
  ui::FakeToolkit tk_;
  host::FakeBus bus_;
  host::FakeTransport fake_{bus_, [this](std::function<void()> fn) { tk_.Post(std::move(fn)); }};
  RecordingTransport recorder_{fake_, tk_, [this] { return DeviceRequestNames().size(); }};
  std::unique_ptr<app::TForm1> form_;

 private:
  int watchers_ = 0;
};

}  // namespace qel::support
