// The link thread's few calls into the operating system, one small function each, with one
// source per platform (chosen by CMake). The first two act on the calling thread only.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::link::platform {

// One priority step below normal. False when the system refused; the link works either way.
bool LowerOwnPriority();

// Lets the thread's timed sleeps last what they say instead of running on to batch wake-ups.
// False when the system refused or has no such setting.
bool TightenOwnTimerSlack();

// While one lives, the system's timed waits end within about 1 ms of their deadline instead of
// on the next tick of the default timer (15.6 ms on Windows), so a 5 ms pause lasts 5 ms.
// Process-wide on Windows (timeBeginPeriod(1), undone by the destructor); nothing to do on
// Linux, where timed sleeps run on a high-resolution clock (see TightenOwnTimerSlack).
class FineTimerResolution {
 public:
  FineTimerResolution();
  ~FineTimerResolution();
  FineTimerResolution(const FineTimerResolution&) = delete;
  FineTimerResolution& operator=(const FineTimerResolution&) = delete;
  // Whether the system granted the finer resolution (always false on Linux).
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

// The link's fixed pauses: sleeps ms unless `ended` is or becomes non-zero through EndPauses,
// which ends the sleep at once. True when the whole pause was slept.
bool Pause(std::atomic<std::uint32_t>& ended, unsigned ms);
// Any thread: ends the running Pause on `ended` (on Windows within 10 ms, at the end of its
// current sleep) and makes every later one return at once.
// The word is stored sequentially consistent, so it can serve as the caller's stop flag.
void EndPauses(std::atomic<std::uint32_t>& ended);

}  // namespace qel::link::platform
