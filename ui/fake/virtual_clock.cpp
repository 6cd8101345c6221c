#include "ui/virtual_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qel::ui {

VirtualClock::EventId VirtualClock::At(Ms when, std::function<void()> fn) {
  const EventId id = next_++;
  events_.emplace(Key{when, id}, std::move(fn));
  whenOf_.emplace(id, when);
  return id;
}

bool VirtualClock::Cancel(EventId id) {
  const auto it = whenOf_.find(id);
  if (it == whenOf_.end()) return false;
  events_.erase(Key{it->second, id});
  whenOf_.erase(it);
  return true;
}

std::optional<VirtualClock::Ms> VirtualClock::NextDue() const {
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first.when;
}

void VirtualClock::AdvanceTo(Ms to) {
  if (advancing_) {
    // An event that moves the clock would run the events after it out of order.
    std::fputs("VirtualClock: moved from inside one of its events\n", stderr);
    std::abort();
  }
  advancing_ = true;
  to = std::max(to, now_);
  while (!events_.empty() && events_.begin()->first.when <= to) {
    const auto it = events_.begin();
    now_ = std::max(now_, it->first.when);
    std::function<void()> fn = std::move(it->second);
    whenOf_.erase(it->first.id);
    events_.erase(it);
    fn();
  }
  now_ = to;
  advancing_ = false;
}

}  // namespace qel::ui
