#include "ui/fake_toolkit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qel::ui {
namespace {

[[noreturn]] void Fatal(std::string_view what, std::string_view name) {
  ui::Fatal("FakeToolkit", what, name);
}

const char* Bool(bool b) {
  return b ? "true" : "false";
}

std::string ResourceKey(std::string_view type, std::string_view name) {
  std::string key(type);
  key += '/';
  key += name;
  return key;
}

}  // namespace

// --- controls ---------------------------------------------------------------------------

FakeTimer::FakeTimer(FakeToolkit& tk, std::string name, unsigned intervalMs)
    : tk_(tk), name_(std::move(name)), interval_(intervalMs) {}

void FakeTimer::SetEnabled(bool enabled) {
  if (enabled) due_ = tk_.NowUs() + std::uint64_t{interval_} * 1000;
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
  tk_.FormEnabled(name_, enabled);
}

// --- toolkit ----------------------------------------------------------------------------

FakeToolkit::FakeToolkit(FakeTime time) : time_(time) {}
FakeToolkit::~FakeToolkit() = default;

std::uint64_t FakeToolkit::NowUs() const {
  if (Virtual()) return clock_.Now() * 1000;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start_).count());
}

VirtualClock& FakeToolkit::Clock() {
  if (!Virtual()) Fatal("no virtual clock", "the toolkit runs on steady time");
  return clock_;
}

bool FakeToolkit::Pending() const {
  return posted_.Pending();
}

void FakeToolkit::Record(std::string control, std::string property, std::string value) {
  history_.push_back({std::move(control), std::move(property), std::move(value)});
}

void FakeToolkit::Text(std::string_view control, std::string_view text) {
  Record(std::string(control), "text", std::string(text));
}

void FakeToolkit::Visible(std::string_view control, bool visible) {
  Record(std::string(control), "visible", Bool(visible));
}

void FakeToolkit::Range(std::string_view control, int min, int max) {
  Record(std::string(control), "range", std::to_string(min) + ".." + std::to_string(max));
}

void FakeToolkit::Position(std::string_view control, int position, bool) {
  Record(std::string(control), "position", std::to_string(position));
}

void FakeToolkit::FormEnabled(std::string_view form, bool enabled) {
  Record(std::string(form), "enabled", Bool(enabled));
}

void FakeToolkit::BoxOpened(std::string_view text, BoxIcon, bool) {
  Record("box", "open", std::string(text));
}

void FakeToolkit::BoxClosed(std::string_view text) {
  Record("box", "close", std::string(text));
}

Form& FakeToolkit::CreateForm(const FormSpec& form, const ControlSpec* controls, int count) {
  if (form_) Fatal("CreateForm called twice", form.name);
  form_ = std::make_unique<FakeForm>(*this, form);
  for (int i = 0; i < count; ++i) {
    const ControlSpec& c = controls[i];
    ChangeSink& history = *this;
    controls_.Claim(c.name);
    switch (c.kind) {
      case ControlKind::Label:
        controls_.labels.Add(c.name, std::make_unique<FakeLabel>(history, c));
        break;
      case ControlKind::Button:
        controls_.buttons.Add(c.name, std::make_unique<FakeButton>(history, c));
        break;
      case ControlKind::ProgressBar:
        controls_.bars.Add(c.name, std::make_unique<FakeProgressBar>(history, c));
        break;
    }
  }
  return *form_;
}

Timer& FakeToolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  return timers_.Add(name, std::make_unique<FakeTimer>(*this, std::string(name), intervalMs));
}

FakeLabel& FakeToolkit::FindLabel(std::string_view name) {
  return controls_.labels.Find(name);
}
FakeButton& FakeToolkit::FindButton(std::string_view name) {
  return controls_.buttons.Find(name);
}
FakeProgressBar& FakeToolkit::FindProgressBar(std::string_view name) {
  return controls_.bars.Find(name);
}
FakeTimer& FakeToolkit::FindTimer(std::string_view name) {
  return timers_.Find(name);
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

void FakeToolkit::MessageBox(std::string_view textUtf8, BoxIcon icon) {
  boxKeeper_.Show(form_.get(), textUtf8, icon, [&](bool atOnce) {
    BoxRecord box;
    box.text = textUtf8;
    box.title = title_;
    box.icon = icon;
    box.closedAtOnce = atOnce;
    box.formDisabled = form_ && !form_->Enabled();
    openIndex_.push_back(boxes_.size());
    boxes_.push_back(box);
    if (!atOnce && boxResponder_) {
      auto responder = boxResponder_;
      responder(box);
    }
    openIndex_.pop_back();
  });
}

void FakeToolkit::CloseBoxesAtOnce() {
  boxKeeper_.CloseAtOnce();
  for (const std::size_t i : openIndex_) boxes_[i].closedByClose = true;
}

bool FakeToolkit::Click(std::string_view button) {
  FakeButton& b = FindButton(button);
  if (!form_ || !form_->Shown() || form_->Destroyed() || !form_->Enabled() || !b.Visible() ||
      boxKeeper_.Open() > 0) {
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
  if (!form_ || !form_->Shown() || form_->Destroyed() || !form_->Enabled() ||
      boxKeeper_.Open() > 0) {
    return false;
  }
  form_->Close();
  return form_->Closed();
}

void FakeToolkit::RequestClose() {
  // Run() ends once control is back in its own loop; a running handler finishes first.
  Wake();
}

std::optional<std::uint64_t> FakeToolkit::NextTimerDue() const {
  std::optional<std::uint64_t> next;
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
    const std::uint64_t now = NowUs();
    if (now < t->due_) continue;
    t->due_ = now + std::uint64_t{t->interval_} * 1000;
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
  // On virtual time, what the other parties did by now comes first, as it would have.
  if (Virtual()) clock_.RunDue();
  posted_.RunQueued();
  RunDueTimers();
}

void FakeToolkit::WaitMessage(unsigned ms) {
  const std::uint64_t now = NowUs();
  std::uint64_t deadline = now + std::uint64_t{ms} * 1000;
  if (const auto due = NextTimerDue(); due && *due < deadline) deadline = std::max(*due, now);
  if (Virtual()) {
    // The clock moves from event to event until one of them wakes the wait, or to the end.
    clock_.RunDue();
    while (!Pending()) {
      const auto next = clock_.NextDue();
      if (!next || *next * 1000 > deadline) {
        clock_.AdvanceTo(deadline / 1000);
        break;
      }
      clock_.AdvanceTo(*next);
    }
    posted_.TakeWake();
    ProcessMessages();
    return;
  }
  posted_.WaitUntil(start_ + std::chrono::microseconds(deadline));
  // As the platform's wait does: what woke it is handled before it returns, so a handler can
  // run (and block) inside the wait.
  ProcessMessages();
}

void FakeToolkit::Wake() {
  posted_.Wake();
}

void FakeToolkit::Post(std::function<void()> fn) {
  posted_.Post(std::move(fn));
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

bool FakeToolkit::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const std::uint64_t deadline =
      NowUs() + static_cast<std::uint64_t>(std::max<std::int64_t>(bound.count(), 0)) * 1000;
  for (;;) {
    ProcessMessages();
    if (pred()) return true;
    const std::uint64_t now = NowUs();
    if (now >= deadline) return false;
    const std::uint64_t leftMs = (deadline - now + 999) / 1000;
    if (Virtual()) {
      // pred may watch what an event of the clock changes without waking the wait: step
      // from event to event.
      std::uint64_t slice = leftMs;
      if (const auto next = clock_.NextDue())
        slice = std::min(slice, *next - std::min(*next, now / 1000));
      WaitMessage(static_cast<unsigned>(slice));
      continue;
    }
    // Short slices: pred may also watch state that another thread changes without waking us.
    WaitMessage(static_cast<unsigned>(std::clamp<std::uint64_t>(leftMs, 1, 5)));
  }
}

void FakeToolkit::AdvanceBy(unsigned ms) {
  Clock();  // aborts on steady time
  RunUntil([] { return false; }, std::chrono::milliseconds(ms));
}

void FakeToolkit::RunUntilIdle() {
  Clock();  // aborts on steady time
  do {
    ProcessMessages();
  } while (Pending() || (clock_.NextDue() && *clock_.NextDue() <= clock_.Now()));
  posted_.TakeWake();
}

std::uint32_t FakeToolkit::GetTickCount() const {
  return static_cast<std::uint32_t>(NowUs() / 1000 + tickOffset_);
}

void FakeToolkit::Sleep(unsigned ms) {
  // No messages are handled, but the other parties go on meanwhile.
  if (Virtual()) {
    clock_.AdvanceBy(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qel::ui
