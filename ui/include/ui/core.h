// What every toolkit shares, written once: the controls' state and its change rules, where a
// change is reported, the message boxes' bookkeeping and the lookup of controls by name. A
// toolkit derives its controls from these and adds only what its platform draws.
//
// Everything here belongs to the window thread, except PostedCalls' Post and Wake.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sync/thread_annotations.h"
#include "ui/ui.h"

namespace qel::ui {

// Prints "<toolkit>: <what>: <name>" and aborts: a programming error, such as an unknown
// control name.
[[noreturn]] void Fatal(std::string_view toolkit, std::string_view what, std::string_view name);

// Where the observable changes go: a real window's trace, the fake toolkit's history. Each is
// reported once, after the state has changed, never for a value set again.
class ChangeSink {
 public:
  virtual void Text(std::string_view control, std::string_view text) = 0;
  virtual void Visible(std::string_view control, bool visible) = 0;
  virtual void Range(std::string_view control, int min, int max) = 0;
  // step: set by SetPosition (one a block during a load); false when a new range moved it.
  virtual void Position(std::string_view control, int position, bool step) = 0;
  virtual void FormEnabled(std::string_view form, bool enabled) = 0;
  // A box goes up (atOnce: it closes again at once) and comes down.
  virtual void BoxOpened(std::string_view text, BoxIcon icon, bool atOnce) = 0;
  virtual void BoxClosed(std::string_view text) = 0;

 protected:
  ~ChangeSink() = default;
};

// What a label and a button share: a text and a visibility, kept here (so they stay readable
// once the platform's control is gone) and reported as they change.
template <class Interface>
class TextControl : public Interface {
 public:
  TextControl(ChangeSink& sink, const ControlSpec& design)
      : sink_(sink), name_(design.name), text_(design.text), visible_(design.visible) {}
  void SetText(std::string_view utf8) final {
    if (text_ == utf8) return;
    text_ = utf8;
    ShowText(text_);
    sink_.Text(name_, text_);
  }
  std::string Text() const final { return text_; }
  void SetVisible(bool visible) final {
    if (visible_ == visible) return;
    visible_ = visible;
    ShowVisible(visible);
    sink_.Visible(name_, visible);
  }
  bool Visible() const final { return visible_; }

 protected:
  // What the platform draws; called after the state has changed.
  virtual void ShowText(const std::string&) {}
  virtual void ShowVisible(bool) {}

 private:
  ChangeSink& sink_;
  std::string name_;
  std::string text_;
  bool visible_;
};

// The progress bar's rules, as the platform's bar keeps them: a max below min leaves min the
// only position, and the position stays inside the range.
class BarControl : public ProgressBar {
 public:
  BarControl(ChangeSink& sink, const ControlSpec& design)
      : sink_(sink), name_(design.name), visible_(design.visible) {}
  void SetRange(int min, int max) final;
  void SetPosition(int position) final;
  int Position() const final { return position_; }
  void SetVisible(bool visible) final;
  bool Visible() const final { return visible_; }
  int Min() const { return min_; }
  int Max() const { return max_; }

 protected:
  // What the platform draws: the new range with the position kept inside it; a new position.
  virtual void ShowRange(int /*min*/, int /*max*/, int /*position*/) {}
  virtual void ShowPosition(int) {}
  virtual void ShowVisible(bool) {}
  // The position is reported after every new range, moved or not (the Win32 trace always
  // has been written so).
  virtual bool ReportsPositionWithRange() const { return false; }
  // Every SetPosition is reported, also one that leaves the position as it was (the console
  // toolkit tells a step a block, the first block's 0 too).
  virtual bool ReportsEveryStep() const { return false; }

 private:
  ChangeSink& sink_;
  std::string name_;
  bool visible_;
  int min_ = 0;  // the platform's defaults
  int max_ = 100;
  int position_ = 0;
};

// The message boxes' bookkeeping: the form disabled while a box shows (and left as it was
// before, so a nested box does not re-enable a form an outer one disabled), every box closed
// at once after CloseAtOnce, and how many are open.
class BoxKeeper {
 public:
  explicit BoxKeeper(ChangeSink& sink) : sink_(sink) {}
  // show(atOnce) puts the box up and returns once it is closed; atOnce: close it again at once.
  void Show(Form* form, std::string_view text, BoxIcon icon,
            const std::function<void(bool atOnce)>& show);
  void CloseAtOnce() { atOnce_ = true; }
  bool AtOnce() const { return atOnce_; }
  // Boxes open now (nested ones count each).
  int Open() const { return open_; }

 private:
  ChangeSink& sink_;
  bool atOnce_ = false;
  int open_ = 0;
};

// What other threads hand the window thread in an in-memory toolkit: posted calls and a kept
// wake, and the wait that ends on either. Post and Wake may come from any thread.
class PostedCalls {
 public:
  void Post(std::function<void()> fn) QEL_EXCLUDES(mutex_);
  void Wake() QEL_EXCLUDES(mutex_);
  // A call queued or a wake kept.
  bool Pending() const QEL_EXCLUDES(mutex_);
  // Forgets a kept wake (the wait it was meant to end is over).
  void TakeWake() QEL_EXCLUDES(mutex_);
  // Runs only what is queued now: a call posted by one of them waits for the next round, so a
  // call that re-posts itself cannot trap the caller here.
  void RunQueued() QEL_EXCLUDES(mutex_);
  // Sleeps until something is pending or the deadline has passed, then takes the wake.
  template <typename Clock, typename Duration>
  void WaitUntil(std::chrono::time_point<Clock, Duration> deadline) QEL_EXCLUDES(mutex_) {
    sync::MutexLock lock(mutex_);
    while (!wakePending_ && calls_.empty() && cv_.WaitUntil(mutex_, deadline)) {
    }
    wakePending_ = false;
  }

 private:
  mutable sync::Mutex mutex_;
  sync::CondVar cv_;
  std::deque<std::function<void()>> calls_ QEL_GUARDED_BY(mutex_);
  bool wakePending_ QEL_GUARDED_BY(mutex_) = false;
};

// Controls (or timers) of one kind by name; an unknown or a second name is fatal.
template <class T>
class Named {
 public:
  Named(std::string_view toolkit, std::string_view kind) : toolkit_(toolkit), kind_(kind) {}
  T& Add(std::string_view name, std::unique_ptr<T> item) {
    if (Has(name)) Fatal(toolkit_, "duplicate " + kind_, name);
    return *items_.emplace(std::string(name), std::move(item)).first->second;
  }
  T& Find(std::string_view name) const {
    const auto it = items_.find(name);
    if (it == items_.end()) Fatal(toolkit_, "no " + kind_, name);
    return *it->second;
  }
  T* Get(std::string_view name) const {
    const auto it = items_.find(name);
    return it == items_.end() ? nullptr : it->second.get();
  }
  bool Has(std::string_view name) const { return items_.find(name) != items_.end(); }
  void Clear() { items_.clear(); }
  // (name, item) pairs in the order of the names.
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::string toolkit_;
  std::string kind_;
  std::map<std::string, std::unique_ptr<T>, std::less<>> items_;
};

// A form's controls by kind; a name is one control's, whatever its kind.
template <class LabelT, class ButtonT, class BarT>
struct ControlSet {
  explicit ControlSet(std::string_view who)
      : toolkit(who), labels(who, "label"), buttons(who, "button"), bars(who, "progress bar") {}
  // Fatal when a control of any kind has the name already.
  void Claim(std::string_view name) const {
    if (labels.Has(name) || buttons.Has(name) || bars.Has(name)) {
      Fatal(toolkit, "duplicate control", name);
    }
  }
  std::string toolkit;
  Named<LabelT> labels;
  Named<ButtonT> buttons;
  Named<BarT> bars;
};

}  // namespace qel::ui
