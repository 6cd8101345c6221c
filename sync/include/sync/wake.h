// One thread's wake-up, given by any thread. The rule, in one place: a wake given while the
// waiter is not asleep is kept for its next wait, several wakes before a wait are one, and the
// wait (or Take) uses it up.
//
// WakeFlag is that rule alone, with no system call while the waiter is awake; the waiter sleeps
// by its own means (a port's fill, a GLib poll) and the waker ends that sleep by the same means
// when Give says the waiter sleeps. Event is the system's own wake-up (an eventfd on Linux, an
// auto-reset event on Windows), to sleep on alone or beside the system's other handles.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::sync {

class WakeFlag {
 public:
  // Not asleep (Give's answer when no wait runs).
  static constexpr int kAwake = 0;

  // The waiter, for the time it may sleep; `place` (not kAwake) tells the waker where it sleeps.
  // Both sides store and then load sequentially consistent, so either the sleeper sees the wake
  // here (Woken) or the waker sees the sleeper in Give.
  class Sleeping {
   public:
    explicit Sleeping(WakeFlag& flag, int place = 1) : flag_(flag) {
      flag_.place_.store(place, std::memory_order_seq_cst);
      woken_ = flag_.pending_.load(std::memory_order_seq_cst);
    }
    ~Sleeping() { flag_.place_.store(kAwake, std::memory_order_seq_cst); }
    Sleeping(const Sleeping&) = delete;
    Sleeping& operator=(const Sleeping&) = delete;
    // A wake is already kept: do not sleep.
    bool Woken() const { return woken_; }

   private:
    WakeFlag& flag_;
    bool woken_ = false;
  };

  // Any thread: keeps a wake. Returns where the waiter sleeps now; kAwake means the kept wake
  // ends its next wait and nothing else need be done.
  int Give() {
    pending_.store(true, std::memory_order_seq_cst);
    return place_.load(std::memory_order_seq_cst);
  }

  // The waiter: uses up a kept wake; true when there was one. An exchange, so what the waker
  // did before its Give is visible to the caller after a true.
  bool Take() { return pending_.exchange(false, std::memory_order_seq_cst); }

  // Any thread: a wake is kept (for a condition variable's predicate).
  bool Pending() const { return pending_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> pending_{false};
  std::atomic<int> place_{kAwake};
};

class Event {
 public:
#ifdef _WIN32
  using Native = void*;  // a HANDLE
#else
  using Native = int;  // a descriptor, readable while signalled
#endif

  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the system gave no event; then nothing else may be called but the destructor.
  bool ok() const;

  // Any thread.
  void Signal();
  // The waiter: uses up a signal without waiting; true when there was one.
  bool Take();
  // The waiter: sleeps until a signal (used up: true) or ms pass (false). A signal given before
  // the wait ends it at once.
  bool Wait(unsigned ms);

  // To sleep on beside other handles. On Windows a wait that returns for it has used it up; on
  // Linux the sleeper calls Take once the descriptor was found readable.
  Native native() const {
    return native_;
  }

 private:
  Native native_;
};

}  // namespace qel::sync
