// Time that a test moves on by hand: nothing waits for real. Whatever would happen on another
// thread after a while (a device's reply, a host's late answer) is an event scheduled at a
// moment of this clock, and it runs when the clock is moved past that moment, in time order
// (events due at the same moment in the order they were scheduled).
//
// Single-threaded: the clock, its events and whoever moves it live on the test's window thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace qel::ui {

class VirtualClock {
 public:
  using Ms = std::uint64_t;
  using EventId = std::uint64_t;

  // Milliseconds since the clock was made. While an event runs, the moment it was due.
  Ms Now() const { return now_; }

  // Runs fn when the clock reaches `when` (a moment already past: at the next move, even a
  // move by 0). fn may schedule and cancel events, but must not move the clock.
  EventId At(Ms when, std::function<void()> fn);
  EventId After(Ms delay, std::function<void()> fn) { return At(now_ + delay, std::move(fn)); }
  // False when the event has run already or was never scheduled.
  bool Cancel(EventId id);
  // The earliest scheduled event's moment (it may lie in the past: see At).
  std::optional<Ms> NextDue() const;

  // Moves the clock to `to` (never back), running every event due by then on the way.
  void AdvanceTo(Ms to);
  void AdvanceBy(Ms ms) { AdvanceTo(now_ + ms); }
  // Runs the events due now, without moving the clock.
  void RunDue() { AdvanceTo(now_); }

 private:
  struct Key {
    Ms when;
    EventId id;  // ids grow, so equal moments keep the order of scheduling
    auto operator<=>(const Key&) const = default;
  };
  Ms now_ = 0;
  EventId next_ = 1;
  bool advancing_ = false;
  std::map<Key, std::function<void()>> events_;
  std::map<EventId, Ms> whenOf_;
};

}  // namespace qel::ui
