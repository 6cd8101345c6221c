#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace qel::link::platform {

// A Linux thread has a nice value of its own: one step above the caller's is one step lower.
bool LowerOwnPriority() {
  const pid_t tid = gettid();
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) return false;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + 1) == 0;
}

// The kernel may let a timed sleep run on by its timer slack (50 us by default, often more
// under load); after every reply the fixed 5 ms pause would grow by that much each time.
bool TightenOwnTimerSlack() {
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
}

}  // namespace qel::link::platform
