// A Toolkit without a screen, for the command-line loader: the controls live in memory and
// every change is told to the program that drives the workflow (ConsoleEvents), which prints
// it. A message box is reported and confirmed at once, as if the operator pressed OK. Timers
// and waits run on the steady clock. No Qt and no platform calls: what the program embeds is
// handed in as a ResourceLoader.
//
// Threading: as ui.h; Wake and Post from any thread, everything else on the window thread.
// An unknown control name is a programming error: the toolkit prints it and aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/core.h"
#include "ui/ui.h"

namespace qel::ui {

// What the driving program hears. Each may be empty. Called on the window thread, from inside
// the workflow's handlers: a reaction that runs the workflow further (a press) must be posted.
struct ConsoleEvents {
  // A label's or a button's text was set to a new value.
  std::function<void(std::string_view control, std::string_view text)> text;
  // A label, button or progress bar was shown or hidden.
  std::function<void(std::string_view control, bool visible)> visible;
  // Every SetPosition of a progress bar (also one that leaves the position as it was), with
  // the position as clamped into the range.
  std::function<void(std::string_view bar, int position, int min, int max)> progress;
  // A message box, while it is open. waited is false for a box shown after CloseBoxesAtOnce
  // (it closes again at once, nobody confirms it).
  std::function<void(std::string_view text, BoxIcon icon, bool waited)> box;
};

namespace console {

class Button final : public TextControl<ui::Button> {
 public:
  using TextControl::TextControl;
  void OnClick(std::function<void()> handler) override { onClick_ = std::move(handler); }
  void Press() {
    if (!onClick_) return;
    auto handler = onClick_;  // the handler may replace itself
    handler();
  }

 private:
  std::function<void()> onClick_;
};

class Bar final : public BarControl {
 public:
  using BarControl::BarControl;

 private:
  bool ReportsEveryStep() const override { return true; }
};

// Created disabled; an interval of 0 never fires.
class Timer final : public ui::Timer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Timer(unsigned intervalMs) : interval_(intervalMs) {}
  void SetEnabled(bool enabled) override {
    if (enabled) due_ = Clock::now() + std::chrono::milliseconds(interval_);
    enabled_ = enabled;
  }
  bool Enabled() const override { return enabled_; }
  void OnTimer(std::function<void()> handler) override { onTimer_ = std::move(handler); }
  bool Armed() const { return enabled_ && interval_ != 0; }
  Clock::time_point Due() const { return due_; }
  // Runs the handler if due; the next interval starts now.
  void FireIfDue(Clock::time_point now) {
    if (!Armed() || now < due_) return;
    due_ = now + std::chrono::milliseconds(interval_);
    if (!onTimer_) return;
    auto handler = onTimer_;
    handler();
  }

 private:
  const unsigned interval_;
  bool enabled_ = false;
  Clock::time_point due_{};
  std::function<void()> onTimer_;
};

}  // namespace console

// What a platform adds to the toolkit's loop: messages of its own (on Windows the hidden window's,
// which the host's messages reach), handled in the same waits as the toolkit's posted calls.
class ConsolePump {
 public:
  virtual ~ConsolePump() = default;
  // Handles every pending platform message.
  virtual void Dispatch() = 0;
  // Sleeps until a platform message arrives, Signal is called (also before the wait: it is
  // kept), or ms pass; a Signal it returns for is taken. Wait(0) takes a kept Signal without
  // sleeping.
  virtual void Wait(unsigned ms) = 0;
  // Any thread: ends the running or the next Wait.
  virtual void Signal() = 0;
};

using ResourceLoader = std::function<std::optional<std::vector<std::uint8_t>>(
    std::string_view type, std::string_view name)>;

class ConsoleToolkit final : public Toolkit, private ChangeSink {
 public:
  explicit ConsoleToolkit(ResourceLoader resources = {});
  ~ConsoleToolkit() override;
  ConsoleToolkit(const ConsoleToolkit&) = delete;
  ConsoleToolkit& operator=(const ConsoleToolkit&) = delete;

  void SetEvents(ConsoleEvents events) { events_ = std::move(events); }
  // Before the loop runs; it must outlive the toolkit's use. Nothing: the toolkit's own waits.
  void SetPump(ConsolePump* pump) { pump_ = pump; }

  // Toolkit
  void SetTitle(std::string_view utf8) override { title_ = utf8; }
  std::string Title() const override { return title_; }
  void SetIcon(std::string_view) override {}  // nothing shows an icon
  Form& CreateForm(const FormSpec& form, const ControlSpec* controls, int count) override;
  Label& GetLabel(std::string_view name) override;
  Button& GetButton(std::string_view name) override;
  ProgressBar& GetProgressBar(std::string_view name) override;
  Timer& CreateTimer(std::string_view name, unsigned intervalMs) override;
  // No screen: the form's own size, so the centred form sits at 0,0.
  int ScreenWidth() const override;
  int ScreenHeight() const override;
  void MessageBox(std::string_view textUtf8, BoxIcon icon) override;
  void CloseBoxesAtOnce() override;
  int Run() override;
  void ProcessMessages() override;
  void WaitMessage(unsigned ms) override;
  void Wake() override;
  void Post(std::function<void()> fn) override;
  std::optional<std::vector<std::uint8_t>> LoadResource(std::string_view type,
                                                        std::string_view name) const override;
  std::uint32_t GetTickCount() const override;
  void Sleep(unsigned ms) override;

  // The program's hand on the workflow.
  // Presses a button as an operator would: refused (false) while the button is hidden, the
  // form is disabled or not shown, a box is open, or the window has closed.
  bool Click(std::string_view button);
  // The close box: asks the close handler; refused (false) while the form is disabled or not
  // shown. True when the window closed.
  bool CloseBox();
  // The window has closed (the close handler let it, or Destroy ran).
  bool Closed() const;
  // Shown and not yet destroyed.
  bool FormShown() const;
  // A progress bar's range as it holds it.
  std::pair<int, int> RangeOf(std::string_view bar);
  // CloseBoxesAtOnce has come: a box the program has not confirmed yet is taken away.
  bool BoxesCloseAtOnce() const { return boxes_.AtOnce(); }

  class Window;

 private:
  using Clock = std::chrono::steady_clock;

  // ChangeSink: the core's controls report here; the program hears what it needs.
  void Text(std::string_view control, std::string_view text) override;
  void Visible(std::string_view control, bool visible) override;
  void Range(std::string_view, int, int) override {}
  void Position(std::string_view control, int position, bool step) override;
  void FormEnabled(std::string_view, bool) override {}
  void BoxOpened(std::string_view, BoxIcon, bool) override {}
  void BoxClosed(std::string_view) override {}

  void RunDueTimers();
  std::optional<Clock::time_point> NextTimerDue() const;

  ResourceLoader resources_;
  ConsolePump* pump_ = nullptr;
  ConsoleEvents events_;
  std::string title_;
  std::unique_ptr<Window> form_;
  ControlSet<TextControl<Label>, console::Button, console::Bar> controls_{"ConsoleToolkit"};
  Named<console::Timer> timers_{"ConsoleToolkit", "timer"};
  BoxKeeper boxes_{*this};

  // Shared with other threads (Post, Wake).
  PostedCalls posted_;
};

}  // namespace qel::ui
