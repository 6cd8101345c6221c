// The link thread's few calls into the operating system, one small function each, with one
// source per platform (chosen by CMake). Both act on the calling thread only.
#pragma once

namespace qel::link::platform {

// One priority step below normal. False when the system refused; the link works either way.
bool LowerOwnPriority();

// Lets the thread's timed sleeps last what they say instead of running on to batch wake-ups.
// False when the system refused or has no such setting.
bool TightenOwnTimerSlack();

}  // namespace qel::link::platform
