#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace qel::link::platform {

namespace {

// The futex calls take the word's address as a plain 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* Word(std::atomic<std::uint32_t>& a) {
  return reinterpret_cast<std::uint32_t*>(&a);
}

}  // namespace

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

FineTimerResolution::FineTimerResolution() = default;
FineTimerResolution::~FineTimerResolution() = default;

// One futex wait on the word, to an absolute deadline on the monotonic clock: a pause is one
// system call and its wake-up, with the thread's timer slack, and a signal or a spurious
// return resumes towards the same deadline. (A condition variable's timed wait makes one more
// futex call after every timeout, to hand its mutex back.)
bool Pause(std::atomic<std::uint32_t>& ended, unsigned ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (ended.load(std::memory_order_acquire) == 0) {
    const long r = syscall(SYS_futex, Word(ended), FUTEX_WAIT_BITSET_PRIVATE, 0U, &deadline,
                           nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == 0 || errno == EINTR || errno == EAGAIN) continue;  // woken, or the word changed
    if (errno == ETIMEDOUT) break;
    // A futex the kernel refuses: a plain sleep to the same deadline, which a stop cannot cut.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    break;
  }
  return ended.load(std::memory_order_acquire) == 0;
}

void EndPauses(std::atomic<std::uint32_t>& ended) {
  ended.store(1, std::memory_order_seq_cst);
  (void)syscall(SYS_futex, Word(ended), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qel::link::platform
