// How much CPU one timed sleep and its wake-up cost on this machine: the unit in which a
// load's CPU time is paid, since the loader sleeps between every two steps of an exchange.
// Prints one JSON line: microseconds of this thread's CPU time per 5 ms sleep, for the ways
// the loader sleeps (a condition-variable wait like the link thread's pause, a poll on a
// socket like its empty-queue wait), and how late such a sleep ends on average, with the
// kernel's default timer slack and without it.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "bench_clock.h"

namespace {

using qel::bench::ThreadCpuUs;

constexpr int kRounds = 200;
constexpr auto kSleep = std::chrono::milliseconds(5);

struct Cost {
  double cpuUs = 0;
  double lateUs = 0;
};

template <typename Sleep>
Cost Measure(Sleep sleep) {
  using Clock = std::chrono::steady_clock;
  const double cpu0 = ThreadCpuUs();
  double late = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    sleep();
    late += std::chrono::duration<double, std::micro>(Clock::now() - t0 - kSleep).count();
  }
  return {(ThreadCpuUs() - cpu0) / kRounds, late / kRounds};
}

}  // namespace

int main() {
  std::mutex m;
  std::condition_variable cv;
  auto condWait = [&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, kSleep, [] { return false; });
  };
  // First with the kernel's default timer slack, then as the link thread sleeps: ending when
  // due, not up to the slack later.
  const Cost slack = Measure(condWait);
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const Cost cond = Measure(condWait);
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    std::perror("wake_cost: socketpair");
    return 1;
  }
  const Cost sock = Measure([&] {
    pollfd p{fds[0], POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(kSleep.count()));
  });
  close(fds[0]);
  close(fds[1]);
  std::printf(
      "{\"sleep_ms\":5,\"rounds\":%d,\"cond_wait_cpu_us\":%.1f,\"cond_wait_late_us\":%.1f,"
      "\"poll_cpu_us\":%.1f,\"poll_late_us\":%.1f,\"default_slack_cond_wait_late_us\":%.1f}\n",
      kRounds, cond.cpuUs, cond.lateUs, sock.cpuUs, sock.lateUs, slack.lateUs);
  return 0;
}
