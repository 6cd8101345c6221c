#include "ui/console_toolkit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qel::ui {
namespace {

[[noreturn]] void Fatal(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "ConsoleToolkit: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

template <class Map>
auto& Find(Map& map, std::string_view name, std::string_view kind) {
  auto it = map.find(name);
  if (it == map.end()) Fatal(kind, name);
  return *it->second;
}

}  // namespace

template <class Interface>
class ConsoleToolkit::TextControl final : public Interface {
 public:
  TextControl(ConsoleToolkit& tk, const ControlSpec& design)
      : tk_(tk), name_(design.name), text_(design.text), visible_(design.visible) {}
  void SetText(std::string_view utf8) override {
    if (text_ == utf8) return;
    text_ = utf8;
    if (tk_.events_.text) tk_.events_.text(name_, text_);
  }
  std::string Text() const override { return text_; }
  void SetVisible(bool visible) override {
    if (visible_ == visible) return;
    visible_ = visible;
    if (tk_.events_.visible) tk_.events_.visible(name_, visible);
  }
  bool Visible() const override { return visible_; }
  // Buttons only (Button's OnClick is the one virtual a label lacks).
  void OnClick(std::function<void()> handler) { onClick_ = std::move(handler); }
  void Press() {
    if (!onClick_) return;
    auto handler = onClick_;  // the handler may replace itself
    handler();
  }

 private:
  ConsoleToolkit& tk_;
  std::string name_;
  std::string text_;
  bool visible_;
  std::function<void()> onClick_;
};

class ConsoleToolkit::Bar final : public ProgressBar {
 public:
  Bar(ConsoleToolkit& tk, const ControlSpec& design)
      : tk_(tk), name_(design.name), visible_(design.visible) {}
  void SetRange(int min, int max) override {
    // As the platform's bar: a max below min leaves min the only position, and the position
    // stays inside the range.
    min_ = min;
    max_ = std::max(min, max);
    position_ = std::clamp(position_, min_, max_);
  }
  void SetPosition(int position) override {
    position_ = std::clamp(position, min_, max_);
    if (tk_.events_.progress) tk_.events_.progress(name_, position_, min_, max_);
  }
  int Position() const override { return position_; }
  void SetVisible(bool visible) override {
    if (visible_ == visible) return;
    visible_ = visible;
    if (tk_.events_.visible) tk_.events_.visible(name_, visible);
  }
  bool Visible() const override { return visible_; }
  std::pair<int, int> Range() const { return {min_, max_}; }

 private:
  ConsoleToolkit& tk_;
  std::string name_;
  int min_ = 0;  // the platform's defaults
  int max_ = 100;
  int position_ = 0;
  bool visible_;
};

// Created disabled; an interval of 0 never fires.
class ConsoleToolkit::ClockTimer final : public Timer {
 public:
  explicit ClockTimer(unsigned intervalMs) : interval_(intervalMs) {}
  void SetEnabled(bool enabled) override {
    if (enabled) due_ = Clock::now() + std::chrono::milliseconds(interval_);
    enabled_ = enabled;
  }
  bool Enabled() const override { return enabled_; }
  void OnTimer(std::function<void()> handler) override { onTimer_ = std::move(handler); }
  bool Armed() const { return enabled_ && interval_ != 0; }

 private:
  friend class ConsoleToolkit;
  const unsigned interval_;
  bool enabled_ = false;
  Clock::time_point due_{};
  std::function<void()> onTimer_;
};

class ConsoleToolkit::Window final : public Form {
 public:
  Window(ConsoleToolkit& tk, const FormSpec& design)
      : tk_(tk), width_(design.clientWidth), height_(design.clientHeight) {}
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void Move(int, int) override {}
  void Show() override {
    if (!destroyed_) shown_ = true;
  }
  void Close() override {
    if (destroyed_) return;
    auto handler = onCloseQuery_;  // the handler may replace itself
    if (handler && !handler()) return;
    closed_ = true;
    tk_.Wake();  // Run ends once control is back in its own loop
  }
  void OnCloseQuery(std::function<bool()> handler) override { onCloseQuery_ = std::move(handler); }
  void Destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    shown_ = false;
    closed_ = true;
    tk_.Wake();
  }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  bool Enabled() const override { return enabled_; }

  bool Shown() const { return shown_; }
  bool Closed() const { return closed_; }
  bool Destroyed() const { return destroyed_; }

 private:
  ConsoleToolkit& tk_;
  int width_;
  int height_;
  bool shown_ = false;
  bool enabled_ = true;
  bool closed_ = false;
  bool destroyed_ = false;
  std::function<bool()> onCloseQuery_;
};

ConsoleToolkit::ConsoleToolkit(ResourceLoader resources) : resources_(std::move(resources)) {}
ConsoleToolkit::~ConsoleToolkit() = default;

Form& ConsoleToolkit::CreateForm(const FormSpec& form, const ControlSpec* controls, int count) {
  if (form_) Fatal("CreateForm called twice", form.name);
  form_ = std::make_unique<Window>(*this, form);
  for (int i = 0; i < count; ++i) {
    const ControlSpec& c = controls[i];
    std::string name(c.name);
    if (labels_.count(name) || buttons_.count(name) || bars_.count(name)) {
      Fatal("duplicate control", name);
    }
    switch (c.kind) {
      case ControlKind::Label:
        labels_.emplace(name, std::make_unique<TextControl<Label>>(*this, c));
        break;
      case ControlKind::Button:
        buttons_.emplace(name, std::make_unique<TextControl<Button>>(*this, c));
        break;
      case ControlKind::ProgressBar:
        bars_.emplace(name, std::make_unique<Bar>(*this, c));
        break;
    }
  }
  return *form_;
}

Label& ConsoleToolkit::GetLabel(std::string_view name) {
  return Find(labels_, name, "no label");
}
Button& ConsoleToolkit::GetButton(std::string_view name) {
  return Find(buttons_, name, "no button");
}
ProgressBar& ConsoleToolkit::GetProgressBar(std::string_view name) {
  return Find(bars_, name, "no progress bar");
}

Timer& ConsoleToolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  if (timers_.count(name)) Fatal("duplicate timer", name);
  auto& timer = timers_[std::string(name)];
  timer = std::make_unique<ClockTimer>(intervalMs);
  return *timer;
}

int ConsoleToolkit::ScreenWidth() const {
  return form_ ? form_->Width() : 0;
}
int ConsoleToolkit::ScreenHeight() const {
  return form_ ? form_->Height() : 0;
}

void ConsoleToolkit::MessageBox(std::string_view textUtf8, BoxIcon icon) {
  // Restore what was there before: a nested box must not enable a form an outer one disabled.
  const bool wasEnabled = form_ && form_->Enabled();
  if (form_) form_->SetEnabled(false);
  ++openBoxes_;
  if (events_.box) {
    auto box = events_.box;
    box(textUtf8, icon, !closeBoxesAtOnce_);
  }
  --openBoxes_;
  if (form_ && wasEnabled) form_->SetEnabled(true);
}

void ConsoleToolkit::CloseBoxesAtOnce() {
  // Every box is confirmed the moment it shows, so none is ever left open to close.
  closeBoxesAtOnce_ = true;
}

bool ConsoleToolkit::Click(std::string_view button) {
  auto& b = Find(buttons_, button, "no button");
  if (!form_ || !form_->Shown() || form_->Closed() || !form_->Enabled() || !b.Visible() ||
      openBoxes_ > 0) {
    return false;
  }
  b.Press();
  return true;
}

bool ConsoleToolkit::CloseBox() {
  if (!form_ || !form_->Shown() || form_->Destroyed() || !form_->Enabled() || openBoxes_ > 0) {
    return false;
  }
  form_->Close();
  return form_->Closed();
}

bool ConsoleToolkit::Closed() const {
  return form_ && form_->Closed();
}

bool ConsoleToolkit::FormShown() const {
  return form_ && form_->Shown();
}

std::pair<int, int> ConsoleToolkit::RangeOf(std::string_view bar) {
  return Find(bars_, bar, "no progress bar").Range();
}

std::optional<ConsoleToolkit::Clock::time_point> ConsoleToolkit::NextTimerDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [name, t] : timers_) {
    if (t->Armed() && (!next || t->due_ < *next)) next = t->due_;
  }
  return next;
}

void ConsoleToolkit::RunDueTimers() {
  // Each due timer fires once per round, like coalesced WM_TIMER.
  for (auto& [name, t] : timers_) {
    if (!t->Armed()) continue;
    const auto now = Clock::now();
    if (now < t->due_) continue;
    t->due_ = now + std::chrono::milliseconds(t->interval_);
    if (t->onTimer_) {
      auto handler = t->onTimer_;
      handler();
    }
  }
}

void ConsoleToolkit::ProcessMessages() {
  // Only what is queued now: a call posted by a handler waits for the next round, so a
  // handler that re-posts itself cannot trap the caller here.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) {
    if (fn) fn();
  }
  RunDueTimers();
}

void ConsoleToolkit::WaitMessage(unsigned ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (const auto due = NextTimerDue(); due && *due < deadline) deadline = *due;
  {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return wakePending_ || !posted_.empty(); });
    wakePending_ = false;
  }
  // What woke the wait is handled before it returns, as the platform's wait does.
  ProcessMessages();
}

void ConsoleToolkit::Wake() {
  {
    std::lock_guard lock(mutex_);
    wakePending_ = true;
  }
  cv_.notify_all();
}

void ConsoleToolkit::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

int ConsoleToolkit::Run() {
  if (!form_) return 0;  // nothing could ever end the loop
  while (!form_->Closed()) {
    ProcessMessages();
    if (form_->Closed()) break;
    WaitMessage(1000);
  }
  form_->Destroy();
  return 0;
}

std::optional<std::vector<std::uint8_t>> ConsoleToolkit::LoadResource(std::string_view type,
                                                                      std::string_view name) const {
  if (!resources_) return std::nullopt;
  return resources_(type, name);
}

std::uint32_t ConsoleToolkit::GetTickCount() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void ConsoleToolkit::Sleep(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qel::ui
