#include <windows.h>

#include "platform.h"

namespace qel::link::platform {

bool LowerOwnPriority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

// Windows has no per-thread timer slack.
bool TightenOwnTimerSlack() {
  return false;
}

}  // namespace qel::link::platform
