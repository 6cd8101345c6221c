/*
 * Wakes a thread through an eventfd: Signal adds to the kernel's counter, Take reads it back to
 * zero, and Wait alternates Take with poll until a signal or the deadline.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "sync/wake.h"

namespace qel::sync {

// Non-blocking, so Take only empties the counter; several signals are one.
Event::Event() : native_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
  if (native_ >= 0) close(native_);
}

bool Event::ok() const {
  return native_ >= 0;
}

void Event::Signal() {
  const std::uint64_t one = 1;
  (void)!write(native_, &one, sizeof one);
}

bool Event::Take() {
  std::uint64_t count = 0;
  return read(native_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool Event::Wait(unsigned ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Looked at before the time, so Wait(0) still picks up a signal already given.
    if (Take()) return true;
    // Rounded up: with 0.4 ms left, poll sleeps 1 ms instead of returning early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{native_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace qel::sync
