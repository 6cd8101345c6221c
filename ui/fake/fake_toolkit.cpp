/*
 * Keeps a user interface in memory: controls, a form, timers and message boxes are plain state,
 * and setters that change a value append an entry to one shared history through Record. Input is
 * simulated by calls such as Click and CloseBox, which run the stored handlers directly. Run,
 * RunUntil and WaitMessage pump through ProcessMessages, which runs posted functions and then due
 * timers on the calling thread. Post and Wake take the mutex and signal the condition variable
 * that WaitMessage sleeps on; the form, the controls and the history are touched without that
 * lock. CreateForm has to come before GetForm, and Run returns at once without a form.
 */
#include "ui/fake_toolkit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qel::ui {
namespace {

// Aborting instead of returning an error lets Find dereference its result without a further check.
// The views are printed with an explicit length because a string_view need not end in a null
// character.
[[noreturn]] void Fatal(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "FakeToolkit: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

const char* Bool(bool b) {
  return b ? "true" : "false";
}

// Returns the object the map's pointer owns, not the map slot, so the reference does not depend on
// where the map keeps its entries.
template <class Map>
auto& Find(Map& map, std::string_view name, std::string_view kind) {
  auto it = map.find(name);
  if (it == map.end()) Fatal(kind, name);
  return *it->second;
}

std::string ResourceKey(std::string_view type, std::string_view name) {
  std::string key(type);
  key += '/';
  key += name;
  return key;
}

}  // namespace

// --- controls ---------------------------------------------------------------------------

template <class Interface>
FakeTextControl<Interface>::FakeTextControl(FakeToolkit& tk, const ControlSpec& design)
    : tk_(tk),
      name_(design.name),
      rect_(design.rect),
      text_(design.text),
      visible_(design.visible) {}

// Setting the current text again leaves no entry, so the history holds transitions only. The text
// from the design is the starting value and is not recorded either.
template <class Interface>
void FakeTextControl<Interface>::SetText(std::string_view utf8) {
  if (text_ == utf8) return;
  text_ = utf8;
  tk_.Record(name_, "text", text_);
}

template <class Interface>
void FakeTextControl<Interface>::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  tk_.Record(name_, "visible", Bool(visible));
}

// The member bodies are in this source file, so other translation units link against these two
// instantiations. A further Interface type needs its own line here.
template class FakeTextControl<Label>;
template class FakeTextControl<Button>;

FakeProgressBar::FakeProgressBar(FakeToolkit& tk, const ControlSpec& design)
    : tk_(tk), name_(design.name), rect_(design.rect), visible_(design.visible) {}

// With position 80 in 0..100, SetRange(0, 50) records "0..50" and then position "50". SetRange(10,
// 5) becomes 10..10. The new bounds must be stored before SetPosition runs, because it clamps
// against the members.
void FakeProgressBar::SetRange(int min, int max) {
  // As the platform's bar: a max below min leaves min the only position.
  max = std::max(min, max);
  if (min_ == min && max_ == max) return;
  min_ = min;
  max_ = max;
  tk_.Record(name_, "range", std::to_string(min) + ".." + std::to_string(max));
  // The platform keeps the position inside the range.
  SetPosition(position_);
}

// std::clamp requires min_ <= max_, which SetRange ensures by raising max. An out-of-range request
// that clamps to the current position records nothing.
void FakeProgressBar::SetPosition(int position) {
  position = std::clamp(position, min_, max_);
  if (position_ == position) return;
  position_ = position;
  tk_.Record(name_, "position", std::to_string(position));
}

void FakeProgressBar::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  tk_.Record(name_, "visible", Bool(visible));
}

FakeTimer::FakeTimer(FakeToolkit& tk, std::string name, unsigned intervalMs)
    : tk_(tk), name_(std::move(name)), interval_(intervalMs) {}

void FakeTimer::SetEnabled(bool enabled) {
  // Runs before the equality check on purpose of effect: enabling a timer that is already enabled
  // restarts its countdown, without a history entry.
  if (enabled) due_ = FakeToolkit::Clock::now() + std::chrono::milliseconds(interval_);
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  tk_.Record(name_, "enabled", Bool(enabled));
}

// --- form -------------------------------------------------------------------------------

FakeForm::FakeForm(FakeToolkit& tk, const FormSpec& design)
    : tk_(tk),
      name_(design.name),
      caption_(design.caption),
      clientWidth_(design.clientWidth),
      clientHeight_(design.clientHeight) {}

// The frame size is read from the toolkit on each call, so a later SetFrame changes the outer size
// of an existing form.
int FakeForm::Width() const {
  return clientWidth_ + tk_.frameWidth_;
}
int FakeForm::Height() const {
  return clientHeight_ + tk_.frameHeight_;
}

void FakeForm::Move(int left, int top) {
  if (left_ == left && top_ == top) return;
  left_ = left;
  top_ = top;
  tk_.Record(name_, "left/top", std::to_string(left) + "," + std::to_string(top));
}

void FakeForm::Show() {
  if (shown_ || destroyed_) return;
  shown_ = true;
  tk_.Record(name_, "shown", "true");
}

// The handler can veto by returning false, but the attempt still counts in closeQueries_. A
// repeated Close asks again, yet "closed" is recorded once. If the handler itself calls Destroy,
// closed_ is already set when control returns here.
void FakeForm::Close() {
  if (destroyed_) return;
  ++closeQueries_;
  // Copy: the handler may replace itself.
  auto handler = onCloseQuery_;
  if (handler && !handler()) return;
  if (!closed_) {
    closed_ = true;
    tk_.Record(name_, "closed", "true");
  }
  tk_.RequestClose();
}

// Skips the close query, so it cannot be vetoed. It also marks the form closed, since that is the
// flag Run tests. Show has no effect afterwards.
void FakeForm::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  shown_ = false;
  tk_.Record(name_, "destroyed", "true");
  if (!closed_) {
    closed_ = true;
    tk_.Record(name_, "closed", "true");
  }
  tk_.RequestClose();
}

void FakeForm::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  tk_.Record(name_, "enabled", Bool(enabled));
}

// --- toolkit ----------------------------------------------------------------------------

FakeToolkit::FakeToolkit() = default;
FakeToolkit::~FakeToolkit() = default;

void FakeToolkit::Record(std::string control, std::string property, std::string value) {
  history_.push_back({std::move(control), std::move(property), std::move(value)});
}

Form& FakeToolkit::CreateForm(const FormSpec& form, const ControlSpec* controls, int count) {
  if (form_) Fatal("CreateForm called twice", form.name);
  form_ = std::make_unique<FakeForm>(*this, form);
  for (int i = 0; i < count; ++i) {
    const ControlSpec& c = controls[i];
    std::string name(c.name);
    // Names must be unique across all three kinds, because a history entry identifies its control
    // by name alone.
    const bool taken = labels_.count(name) || buttons_.count(name) || bars_.count(name);
    if (taken) Fatal("duplicate control", name);
    switch (c.kind) {
      case ControlKind::Label:
        labels_.emplace(name, std::make_unique<FakeLabel>(*this, c));
        break;
      case ControlKind::Button:
        buttons_.emplace(name, std::make_unique<FakeButton>(*this, c));
        break;
      case ControlKind::ProgressBar:
        bars_.emplace(name, std::make_unique<FakeProgressBar>(*this, c));
        break;
    }
  }
  return *form_;
}

Timer& FakeToolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  if (timers_.count(name)) Fatal("duplicate timer", name);
  std::string key(name);
  auto& timer = timers_[key];
  timer = std::make_unique<FakeTimer>(*this, key, intervalMs);
  return *timer;
}

FakeLabel& FakeToolkit::FindLabel(std::string_view name) {
  return Find(labels_, name, "no label");
}
FakeButton& FakeToolkit::FindButton(std::string_view name) {
  return Find(buttons_, name, "no button");
}
FakeProgressBar& FakeToolkit::FindProgressBar(std::string_view name) {
  return Find(bars_, name, "no progress bar");
}
FakeTimer& FakeToolkit::FindTimer(std::string_view name) {
  return Find(timers_, name, "no timer");
}

FakeForm& FakeToolkit::GetForm() {
  if (!form_) Fatal("no form", "CreateForm has not run");
  return *form_;
}

void FakeToolkit::SetScreenSize(int width, int height) {
  screenWidth_ = width;
  screenHeight_ = height;
}

void FakeToolkit::SetFrame(int extraWidth, int extraHeight) {
  frameWidth_ = extraWidth;
  frameHeight_ = extraHeight;
}

void FakeToolkit::SetResource(std::string_view type, std::string_view name,
                              std::vector<std::uint8_t> bytes) {
  resources_[ResourceKey(type, name)] = std::move(bytes);
}

// Returns a copy of the bytes. A missing resource gives nullopt, while one stored with no bytes
// gives an empty vector.
std::optional<std::vector<std::uint8_t>> FakeToolkit::LoadResource(std::string_view type,
                                                                   std::string_view name) const {
  auto it = resources_.find(ResourceKey(type, name));
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

void FakeToolkit::SetBoxResponder(std::function<void(const BoxRecord&)> responder) {
  boxResponder_ = std::move(responder);
}

// The responder runs while the box counts as open, standing in for the time a modal box would
// block. For nested boxes on an enabled form, the outer call sees wasEnabled true and disables the
// form, the inner one sees false and leaves it alone, and the outer one enables it again.
void FakeToolkit::MessageBox(std::string_view textUtf8, BoxIcon icon) {
  BoxRecord box;
  box.text = textUtf8;
  box.title = title_;
  box.icon = icon;
  box.closedAtOnce = closeBoxesAtOnce_;
  // Restore what was there before: a nested box must not re-enable a form that an outer
  // box (or the workflow) disabled.
  const bool wasEnabled = form_ && form_->Enabled();
  if (form_) form_->SetEnabled(false);
  box.formDisabled = form_ && !form_->Enabled();
  Record("box", "open", box.text);
  // An index stays valid when a nested box grows boxes_, where a reference could dangle.
  // CloseBoxesAtOnce also uses it to mark boxes that are still open.
  const std::size_t index = boxes_.size();
  boxes_.push_back(box);
  ++openBoxes_;
  openIndex_.push_back(index);
  if (!box.closedAtOnce && boxResponder_) {
    auto responder = boxResponder_;
    responder(box);
  }
  openIndex_.pop_back();
  --openBoxes_;
  Record("box", "close", boxes_[index].text);
  if (form_ && wasEnabled) form_->SetEnabled(true);
}

// The flag stays set, so later boxes skip the responder. Boxes already open are only marked; their
// responders still run to the end.
void FakeToolkit::CloseBoxesAtOnce() {
  closeBoxesAtOnce_ = true;
  for (const std::size_t i : openIndex_) boxes_[i].closedByClose = true;
}

// Returns false when the form or button state blocks the press, but an unknown name aborts in
// FindButton. The click is recorded before the handler runs, so its effects follow it in the
// history. A button without a handler still returns true.
bool FakeToolkit::Click(std::string_view button) {
  FakeButton& b = FindButton(button);
  if (!form_ || !form_->Shown() || form_->Destroyed() || !form_->Enabled() || !b.Visible() ||
      openBoxes_ > 0) {
    return false;
  }
  Record(std::string(button), "click", "");
  if (b.onClick_) {
    auto handler = b.onClick_;
    handler();
  }
  return true;
}

bool FakeToolkit::CloseBox() {
  if (!form_ || !form_->Shown() || form_->Destroyed() || !form_->Enabled() || openBoxes_ > 0) {
    return false;
  }
  form_->Close();
  // False here means that the close handler refused.
  return form_->Closed();
}

void FakeToolkit::RequestClose() {
  // Run() ends once control is back in its own loop; a running handler finishes first.
  Wake();
}

// Disabled timers and those with interval 0 never fire, so they must not shorten a wait. An empty
// result means no timer limits it.
std::optional<FakeToolkit::Clock::time_point> FakeToolkit::NextTimerDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [name, t] : timers_) {
    if (!t->enabled_ || t->interval_ == 0) continue;
    if (!next || t->due_ < *next) next = t->due_;
  }
  return next;
}

bool FakeToolkit::RunDueTimers() {
  bool any = false;
  // Timer order is by name; each due timer fires once per round, like coalesced WM_TIMER.
  for (auto& [name, t] : timers_) {
    if (!t->enabled_ || t->interval_ == 0) continue;
    const auto now = Clock::now();
    if (now < t->due_) continue;
    // Rescheduled from now and before the handler runs. A 100 ms timer checked 350 ms late fires
    // once and is next due 100 ms from now, and a handler that pumps messages does not find it
    // still due. Enabling or disabling the timer in the handler also sticks.
    t->due_ = now + std::chrono::milliseconds(t->interval_);
    ++t->fired_;
    any = true;
    if (t->onTimer_) {
      auto handler = t->onTimer_;
      handler();
    }
  }
  return any;
}

void FakeToolkit::ProcessMessages() {
  // Only what is queued now: a message posted by a handler waits for the next round, so a
  // handler that re-posts itself cannot trap the caller here.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock lets the handlers run without it, so they can call Post, which takes
    // the same mutex.
    batch.swap(posted_);
  }
  for (auto& fn : batch) {
    if (fn) fn();
  }
  RunDueTimers();
}

void FakeToolkit::WaitMessage(unsigned ms) {
  const auto now = Clock::now();
  auto deadline = now + std::chrono::milliseconds(ms);
  // With ms at 1000 and a timer due in 30 ms, the wait ends after about 30 ms.
  if (const auto due = NextTimerDue(); due && *due < deadline) deadline = *due;
  {
    std::unique_lock lock(mutex_);
    // The predicate ignores spurious wakeups and catches a Wake or Post that came before the wait
    // began.
    cv_.wait_until(lock, deadline, [this] { return wakePending_ || !posted_.empty(); });
    wakePending_ = false;
  }
  // As the platform's wait does: what woke it is handled before it returns, so a handler can
  // run (and block) inside the wait.
  ProcessMessages();
}

void FakeToolkit::Wake() {
  {
    std::lock_guard lock(mutex_);
    wakePending_ = true;
  }
  cv_.notify_all();
}

void FakeToolkit::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

int FakeToolkit::Run() {
  if (!form_) return 0;  // nothing could ever end the loop
  while (!(form_ && form_->Closed())) {
    ProcessMessages();
    // A handler may just have closed the form; leaving here avoids WaitMessage, which would run
    // another round of messages.
    if (form_ && form_->Closed()) break;
    WaitMessage(1000);
  }
  if (form_ && !form_->Destroyed()) form_->Destroy();
  return 0;
}

// Messages are processed and pred is tested at least once, even with a bound of zero. A closed
// form does not end this loop.
bool FakeToolkit::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    ProcessMessages();
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Short slices: pred may also watch state that another thread changes without waking us.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // A remainder under one millisecond truncates to 0; raising it to 1 gives a real wait instead
    // of a spin.
    WaitMessage(static_cast<unsigned>(std::clamp<long long>(left.count(), 1, 5)));
  }
}

// Wraps modulo 2^32: with an offset of 4294967290 and 10 ms elapsed, the result is 4.
std::uint32_t FakeToolkit::GetTickCount() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) + tickOffset_);
}

// Blocks the calling thread without pumping, so posted functions and timers on it wait until it
// returns.
void FakeToolkit::Sleep(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qel::ui
