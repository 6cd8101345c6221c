// Stop from the search, round after round, at moments spread over the search's pause and its
// wait for a change. A wake that Stop loses shows as a round that lasts the idle wait's bound
// or never ends. Built for Linux and, as a Windows program, for Wine: with the Windows C++
// runtime a join could wait for ever (a lost semaphore wake-up when a stop callback was
// removed while the stopping thread ran it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/USBTread.h"

namespace qel::link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHang = 5s;  // only ever reached when something is stuck
static_assert(kHang < std::chrono::milliseconds(kIdleWaitBoundMs));

// A Stop that never returns cannot fail an assertion: this ends the test program instead,
// saying which round hung.
class StopWatchdog {
 public:
  StopWatchdog()
      : thread_([this] {
          while (!done_.load(std::memory_order_acquire)) {
            const long long since = since_.load(std::memory_order_acquire);
            if (since != 0 && Clock::now().time_since_epoch().count() - since >
                                  std::chrono::duration_cast<Clock::duration>(kHang).count()) {
              std::fprintf(stderr, "Stop has not returned after %lld s, round %d\n",
                           static_cast<long long>(kHang.count()), round_.load());
              std::fflush(stderr);
              std::_Exit(1);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~StopWatchdog() {
    done_.store(true, std::memory_order_release);
    thread_.join();
  }
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  void Begin(int round) {
    round_.store(round);
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }
  void End() { since_.store(0, std::memory_order_release); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long long> since_{0};
  std::atomic<int> round_{0};
  std::thread thread_;
};

TEST(USBThreadStopRounds, EveryStopFromTheSearchEndsPromptly) {
  StopWatchdog watchdog;
  constexpr int kRounds = 1500;
  for (int round = 0; round < kRounds; ++round) {
    // No device of this description is ever attached: the thread only searches.
    USBThread t{{}, "QEL stop rounds, no such device"};
    t.Start();
    // Mostly inside the first pause (10 ms), every fifth round into the wait after it.
    const int us = round % 5 == 4 ? 10000 + (round * 131) % 5000 : (round * 37) % 1500;
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    watchdog.Begin(round);
    const auto begin = Clock::now();
    t.Stop();
    const auto took = Clock::now() - begin;
    watchdog.End();
    ASSERT_LT(took, kHang) << "round " << round;
  }
}

}  // namespace
}  // namespace qel::link
