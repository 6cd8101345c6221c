#include "ui/core.h"

#include <cstdio>
#include <cstdlib>

namespace qel::ui {

void Fatal(std::string_view toolkit, std::string_view what, std::string_view name) {
  std::fprintf(stderr, "%.*s: %.*s: %.*s\n", static_cast<int>(toolkit.size()), toolkit.data(),
               static_cast<int>(what.size()), what.data(), static_cast<int>(name.size()),
               name.data());
  std::abort();
}

void BarControl::SetRange(int min, int max) {
  max = std::max(min, max);
  if (min == min_ && max == max_) return;
  min_ = min;
  max_ = max;
  const int kept = std::clamp(position_, min_, max_);
  const bool moved = kept != position_;
  position_ = kept;
  ShowRange(min_, max_, position_);
  sink_.Range(name_, min_, max_);
  if (moved || ReportsPositionWithRange()) sink_.Position(name_, position_, false);
}

void BarControl::SetPosition(int position) {
  position = std::clamp(position, min_, max_);
  if (position == position_ && !ReportsEveryStep()) return;
  position_ = position;
  ShowPosition(position);
  sink_.Position(name_, position, true);
}

void BarControl::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  ShowVisible(visible);
  sink_.Visible(name_, visible);
}

void BoxKeeper::Show(Form* form, std::string_view text, BoxIcon icon,
                     const std::function<void(bool atOnce)>& show) {
  const bool wasEnabled = form && form->Enabled();
  if (form) form->SetEnabled(false);
  const bool atOnce = atOnce_;
  sink_.BoxOpened(text, icon, atOnce);
  ++open_;
  show(atOnce);
  --open_;
  sink_.BoxClosed(text);
  if (form && wasEnabled) form->SetEnabled(true);
}

void PostedCalls::Post(std::function<void()> fn) {
  {
    sync::MutexLock lock(mutex_);
    calls_.push_back(std::move(fn));
  }
  cv_.NotifyAll();
}

void PostedCalls::Wake() {
  {
    sync::MutexLock lock(mutex_);
    wakePending_ = true;
  }
  cv_.NotifyAll();
}

bool PostedCalls::Pending() const {
  sync::MutexLock lock(mutex_);
  return wakePending_ || !calls_.empty();
}

void PostedCalls::TakeWake() {
  sync::MutexLock lock(mutex_);
  wakePending_ = false;
}

void PostedCalls::RunQueued() {
  std::deque<std::function<void()>> batch;
  {
    sync::MutexLock lock(mutex_);
    batch.swap(calls_);
  }
  for (auto& fn : batch) {
    if (fn) fn();
  }
}

}  // namespace qel::ui
