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

// The link's fixed pauses: sleeps ms unless `ended` is or becomes non-zero through EndPauses,
// which ends the sleep at once. True when the whole pause was slept.
bool Pause(std::atomic<std::uint32_t>& ended, unsigned ms);
// Any thread: ends the running Pause on `ended` and makes every later one return at once.
// The word is stored sequentially consistent, so it can serve as the caller's stop flag.
void EndPauses(std::atomic<std::uint32_t>& ended);

}  // namespace qel::link::platform
