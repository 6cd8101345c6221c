#include "ui/console_toolkit.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qel::ui {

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
  if (form_) Fatal("ConsoleToolkit", "CreateForm called twice", form.name);
  form_ = std::make_unique<Window>(*this, form);
  ChangeSink& sink = *this;
  for (int i = 0; i < count; ++i) {
    const ControlSpec& c = controls[i];
    controls_.Claim(c.name);
    switch (c.kind) {
      case ControlKind::Label:
        controls_.labels.Add(c.name, std::make_unique<TextControl<Label>>(sink, c));
        break;
      case ControlKind::Button:
        controls_.buttons.Add(c.name, std::make_unique<console::Button>(sink, c));
        break;
      case ControlKind::ProgressBar:
        controls_.bars.Add(c.name, std::make_unique<console::Bar>(sink, c));
        break;
    }
  }
  return *form_;
}

Label& ConsoleToolkit::GetLabel(std::string_view name) {
  return controls_.labels.Find(name);
}
Button& ConsoleToolkit::GetButton(std::string_view name) {
  return controls_.buttons.Find(name);
}
ProgressBar& ConsoleToolkit::GetProgressBar(std::string_view name) {
  return controls_.bars.Find(name);
}

Timer& ConsoleToolkit::CreateTimer(std::string_view name, unsigned intervalMs) {
  return timers_.Add(name, std::make_unique<console::Timer>(intervalMs));
}

void ConsoleToolkit::Text(std::string_view control, std::string_view text) {
  if (events_.text) events_.text(control, text);
}

void ConsoleToolkit::Visible(std::string_view control, bool visible) {
  if (events_.visible) events_.visible(control, visible);
}

void ConsoleToolkit::Position(std::string_view control, int position, bool step) {
  if (!step || !events_.progress) return;
  const console::Bar& bar = controls_.bars.Find(control);
  events_.progress(control, position, bar.Min(), bar.Max());
}

int ConsoleToolkit::ScreenWidth() const {
  return form_ ? form_->Width() : 0;
}
int ConsoleToolkit::ScreenHeight() const {
  return form_ ? form_->Height() : 0;
}

void ConsoleToolkit::MessageBox(std::string_view textUtf8, BoxIcon icon) {
  // Reported while it is up; confirmed as soon as the program has heard it.
  boxes_.Show(form_.get(), textUtf8, icon, [&](bool atOnce) {
    if (!events_.box) return;
    auto box = events_.box;
    box(textUtf8, icon, !atOnce);
  });
}

void ConsoleToolkit::CloseBoxesAtOnce() {
  // Every box is confirmed the moment it shows, so none is ever left open to close.
  boxes_.CloseAtOnce();
}

bool ConsoleToolkit::Click(std::string_view button) {
  console::Button& b = controls_.buttons.Find(button);
  if (!form_ || !form_->Shown() || form_->Closed() || !form_->Enabled() || !b.Visible() ||
      boxes_.Open() > 0) {
    return false;
  }
  b.Press();
  return true;
}

bool ConsoleToolkit::CloseBox() {
  if (!form_ || !form_->Shown() || form_->Destroyed() || !form_->Enabled() || boxes_.Open() > 0) {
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
  const console::Bar& b = controls_.bars.Find(bar);
  return {b.Min(), b.Max()};
}

std::optional<ConsoleToolkit::Clock::time_point> ConsoleToolkit::NextTimerDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [name, t] : timers_) {
    if (t->Armed() && (!next || t->Due() < *next)) next = t->Due();
  }
  return next;
}

void ConsoleToolkit::RunDueTimers() {
  // Each due timer fires once per round, like coalesced WM_TIMER.
  for (auto& [name, t] : timers_) t->FireIfDue(Clock::now());
}

void ConsoleToolkit::ProcessMessages() {
  // Only what is queued now: a call posted by a handler waits for the next round, so a
  // handler that re-posts itself cannot trap the caller here.
  if (pump_) pump_->Dispatch();
  posted_.RunQueued();
  RunDueTimers();
}

void ConsoleToolkit::WaitMessage(unsigned ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (const auto due = NextTimerDue(); due && *due < deadline) deadline = *due;
  if (pump_) {
    if (!posted_.Pending()) {
      // A Post or Wake from now on signals the pump, so none is missed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pump_->Wait(static_cast<unsigned>(std::max<long long>(left.count(), 0)));
    }
    posted_.TakeWake();
    // The signal of a Wake or Post this wait has seen is taken as well, or the next wait would
    // end at once on it. One that comes later leaves its flag or its call behind, which the
    // next wait sees first.
    pump_->Wait(0);
  } else {
    posted_.WaitUntil(deadline);
  }
  // What woke the wait is handled before it returns, as the platform's wait does.
  ProcessMessages();
}

void ConsoleToolkit::Wake() {
  posted_.Wake();
  if (pump_) pump_->Signal();
}

void ConsoleToolkit::Post(std::function<void()> fn) {
  posted_.Post(std::move(fn));
  if (pump_) pump_->Signal();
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
