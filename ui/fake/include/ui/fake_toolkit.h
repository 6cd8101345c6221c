// An in-memory Toolkit for headless tests: no display and no Qt, safe under ThreadSanitizer.
// Its one clock (GetTickCount, Sleep, WaitMessage's bound, the timers) is either real steady
// time, for tests that talk to real threads, or a VirtualClock that the test moves on: then
// nothing sleeps for real, a wait with nothing to wake it moves the clock to its end (running
// the clock's events on the way, which may wake it), and a run is the same on any machine.
// Timers fire when their interval has passed, checked inside ProcessMessages, WaitMessage
// and Run. WaitMessage handles what woke it (posted messages, due timers) before it returns,
// as the platform's wait does.
//
// Test side: drive it like an operator (Click, CloseBox), answer message boxes with a
// responder, read every control's state, and assert on the ordered History of changes.
// An unknown control name is a programming error: the toolkit prints it and aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core.h"
#include "ui/ui.h"
#include "ui/virtual_clock.h"

namespace qel::ui {

class FakeToolkit;

enum class FakeTime {
  kSteady,   // real time; other threads may Post and Wake
  kVirtual,  // the toolkit's VirtualClock; everything happens on the window thread
};

// One observable change, in the order it happened. control: a control's name, the form's
// name, or "box". property: "text", "visible", "position", "range", "enabled", "left/top",
// "shown", "closed", "destroyed", "click", "open" (box opened, value = text) or "close".
struct Change {
  std::string control;
  std::string property;
  std::string value;
  bool operator==(const Change&) const = default;
};

struct BoxRecord {
  std::string text;
  std::string title;
  BoxIcon icon = BoxIcon::None;
  bool formDisabled = false;   // the form was disabled while the box showed
  bool closedAtOnce = false;   // shown after CloseBoxesAtOnce(): closed again at once
  bool closedByClose = false;  // open when CloseBoxesAtOnce() came: closed by it
};

// What a label and a button share: a text and a visibility, recorded as they change.
template <class Interface>
class FakeTextControl : public TextControl<Interface> {
 public:
  FakeTextControl(ChangeSink& history, const ControlSpec& design)
      : TextControl<Interface>(history, design), rect_(design.rect) {}
  const Rect& Bounds() const { return rect_; }

 private:
  Rect rect_;
};

class FakeLabel final : public FakeTextControl<Label> {
 public:
  using FakeTextControl::FakeTextControl;
};

class FakeButton final : public FakeTextControl<Button> {
 public:
  using FakeTextControl::FakeTextControl;
  void OnClick(std::function<void()> handler) override { onClick_ = std::move(handler); }

 private:
  friend class FakeToolkit;
  std::function<void()> onClick_;
};

class FakeProgressBar final : public BarControl {
 public:
  FakeProgressBar(ChangeSink& history, const ControlSpec& design)
      : BarControl(history, design), rect_(design.rect) {}
  const Rect& Bounds() const { return rect_; }

 private:
  Rect rect_;
};

// Created disabled. An interval of 0 never fires.
class FakeTimer final : public Timer {
 public:
  FakeTimer(FakeToolkit& tk, std::string name, unsigned intervalMs);
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return enabled_; }
  void OnTimer(std::function<void()> handler) override { onTimer_ = std::move(handler); }
  // How often the handler has run.
  int Fired() const { return fired_; }

 private:
  friend class FakeToolkit;
  FakeToolkit& tk_;
  std::string name_;
  const unsigned interval_;
  bool enabled_ = false;
  std::uint64_t due_ = 0;  // in microseconds on the toolkit's clock
  std::function<void()> onTimer_;
  int fired_ = 0;
};

class FakeForm final : public Form {
 public:
  FakeForm(FakeToolkit& tk, const FormSpec& design);
  int Width() const override;
  int Height() const override;
  void Move(int left, int top) override;
  void Show() override;
  void Close() override;
  void OnCloseQuery(std::function<bool()> handler) override { onCloseQuery_ = std::move(handler); }
  void Destroy() override;
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return enabled_; }

  int Left() const { return left_; }
  int Top() const { return top_; }
  bool Shown() const { return shown_; }
  // The close handler let the window close, or Destroy() ran: the message loop ends.
  bool Closed() const { return closed_; }
  bool Destroyed() const { return destroyed_; }
  const std::string& Caption() const { return caption_; }
  // How often the close handler has been asked.
  int CloseQueries() const { return closeQueries_; }

 private:
  friend class FakeToolkit;
  FakeToolkit& tk_;
  std::string name_;
  std::string caption_;
  int clientWidth_;
  int clientHeight_;
  int left_ = 0;
  int top_ = 0;
  bool shown_ = false;
  bool enabled_ = true;
  bool closed_ = false;
  bool destroyed_ = false;
  int closeQueries_ = 0;
  std::function<bool()> onCloseQuery_;
};

class FakeToolkit final : public Toolkit, private ChangeSink {
 public:
  explicit FakeToolkit(FakeTime time = FakeTime::kSteady);
  ~FakeToolkit() override;
  FakeToolkit(const FakeToolkit&) = delete;
  FakeToolkit& operator=(const FakeToolkit&) = delete;

  // Toolkit
  void SetTitle(std::string_view utf8) override { title_ = utf8; }
  std::string Title() const override { return title_; }
  // No icons in memory: nothing to set.
  void SetIcon(std::string_view) override {}
  Form& CreateForm(const FormSpec& form, const ControlSpec* controls, int count) override;
  Label& GetLabel(std::string_view name) override { return FindLabel(name); }
  Button& GetButton(std::string_view name) override { return FindButton(name); }
  ProgressBar& GetProgressBar(std::string_view name) override { return FindProgressBar(name); }
  Timer& CreateTimer(std::string_view name, unsigned intervalMs) override;
  int ScreenWidth() const override { return screenWidth_; }
  int ScreenHeight() const override { return screenHeight_; }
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

  // Virtual time: the clock the toolkit runs on, for the other parties' events (aborts on
  // steady time).
  VirtualClock& Clock();
  // Virtual time: runs the window's loop for ms of the clock (messages, timers, events).
  void AdvanceBy(unsigned ms);
  // Virtual time: handles what is posted and what is due now until nothing is, without
  // moving the clock.
  void RunUntilIdle();

  // Set-up
  // Added to the tick counter (milliseconds since construction), e.g. 0xFFFFFF00 to start
  // just below the wrap.
  void SetTickOffset(std::uint32_t offset) { tickOffset_ = offset; }
  void SetScreenSize(int width, int height);
  // Outer size = client size + this frame (default 8 x 31).
  void SetFrame(int extraWidth, int extraHeight);
  void SetResource(std::string_view type, std::string_view name, std::vector<std::uint8_t> bytes);
  // Runs while a box is open (the operator's time at the box); may pump messages, e.g.
  // RunUntil. Without one, every box is closed at once by the operator.
  void SetBoxResponder(std::function<void(const BoxRecord&)> responder);

  // The operator
  // Clicks a button as the operator would: refused (false) while the button is hidden, the
  // form disabled or not shown, or the window closed.
  bool Click(std::string_view button);
  // The window's close box: asks the close handler; refused (false) while the form is
  // disabled or not shown. True when the window closed.
  bool CloseBox();

  // Observation
  FakeLabel& FindLabel(std::string_view name);
  FakeButton& FindButton(std::string_view name);
  FakeProgressBar& FindProgressBar(std::string_view name);
  FakeTimer& FindTimer(std::string_view name);
  // Aborts when CreateForm has not run.
  FakeForm& GetForm();
  bool HasForm() const { return form_ != nullptr; }
  const std::vector<BoxRecord>& Boxes() const { return boxes_; }
  // Boxes open right now (nested boxes count each).
  int OpenBoxes() const { return boxKeeper_.Open(); }
  // The innermost open box is still up: a responder that models an operator who has not yet
  // pressed OK waits while this holds (CloseBoxesAtOnce takes the box away).
  bool TopBoxOpen() const {
    return !openIndex_.empty() && !boxes_[openIndex_.back()].closedByClose;
  }
  const std::vector<Change>& History() const { return history_; }

  // Pumps messages, sleeping in WaitMessage between, until pred() holds (true) or bound has
  // passed (false). pred is checked after every round of messages and, on virtual time,
  // after every event of the clock.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound);

 private:
  friend class FakeTimer;
  friend class FakeForm;

  using Steady = std::chrono::steady_clock;
  // Microseconds since construction, on the toolkit's clock.
  std::uint64_t NowUs() const;
  bool Virtual() const { return time_ == FakeTime::kVirtual; }
  // Virtual time: true when something posted or a Wake is waiting to be handled.
  bool Pending() const;
  void Record(std::string control, std::string property, std::string value);
  // ChangeSink: the controls' changes, into the history.
  void Text(std::string_view control, std::string_view text) override;
  void Visible(std::string_view control, bool visible) override;
  void Range(std::string_view control, int min, int max) override;
  void Position(std::string_view control, int position, bool step) override;
  void FormEnabled(std::string_view form, bool enabled) override;
  void BoxOpened(std::string_view text, BoxIcon icon, bool atOnce) override;
  void BoxClosed(std::string_view text) override;
  void RequestClose();
  bool RunDueTimers();
  std::optional<std::uint64_t> NextTimerDue() const;

  std::string title_;
  std::unique_ptr<FakeForm> form_;
  ControlSet<FakeLabel, FakeButton, FakeProgressBar> controls_{"FakeToolkit"};
  Named<FakeTimer> timers_{"FakeToolkit", "timer"};
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> resources_;
  std::vector<BoxRecord> boxes_;
  std::vector<Change> history_;
  std::function<void(const BoxRecord&)> boxResponder_;
  BoxKeeper boxKeeper_{static_cast<ChangeSink&>(*this)};
  std::vector<std::size_t> openIndex_;  // indices into boxes_ of the open ones, innermost last
  int screenWidth_ = 1920;
  int screenHeight_ = 1080;
  int frameWidth_ = 8;
  int frameHeight_ = 31;
  std::uint32_t tickOffset_ = 0;
  const FakeTime time_;
  const Steady::time_point start_ = Steady::now();
  VirtualClock clock_;

  // Shared with other threads (Post, Wake).
  PostedCalls posted_;
};

}  // namespace qel::ui
