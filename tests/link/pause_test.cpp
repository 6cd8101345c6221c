// The link thread's fixed pause (platform.h): slept whole unless ended, and ended at once from
// another thread, also when it is long. The link's own pauses are short enough to end on
// their own, so only here does a lost wake-up show.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform.h"

namespace qel::link::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHang = 5s;  // only ever reached when a wake-up was lost

// Lower bounds only: a pause may run late on a busy machine, never short. 999 ms carries into
// the next second of the deadline nearly every time.
TEST(Pause, LastsAtLeastItsLength) {
  for (const unsigned ms : {0U, 1U, 20U, 999U}) {
    SCOPED_TRACE(ms);
    std::atomic<std::uint32_t> ended{0};
    const auto begin = Clock::now();
    EXPECT_TRUE(Pause(ended, ms));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(ms));
  }
}

TEST(Pause, EndedFromAnotherThreadAtAnyMoment) {
  // Before the pause begins, around its start and well inside it.
  for (const auto delay : {-1ms, 0ms, 1ms, 30ms}) {
    SCOPED_TRACE(delay.count());
    std::atomic<std::uint32_t> ended{0};
    if (delay < 0ms) EndPauses(ended);
    std::jthread stopper;
    if (delay >= 0ms) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(delay);
        EndPauses(ended);
      });
    }
    const auto begin = Clock::now();
    EXPECT_FALSE(Pause(ended, 60000));
    EXPECT_LT(Clock::now() - begin, kHang);
    stopper = {};
    // Ended for good: every later pause returns at once.
    const auto again = Clock::now();
    EXPECT_FALSE(Pause(ended, 60000));
    EXPECT_LT(Clock::now() - again, kHang);
  }
}

// Two link threads may pause at once; ending one leaves the other's pause running.
TEST(Pause, EndingOnePauseLeavesAnotherRunning) {
  std::atomic<std::uint32_t> first{0};
  std::atomic<std::uint32_t> second{0};
  std::atomic<bool> secondWhole{false};
  std::jthread other([&] { secondWhole = Pause(second, 200); });
  std::this_thread::sleep_for(20ms);
  EndPauses(first);
  EXPECT_FALSE(Pause(first, 60000));
  other.join();
  EXPECT_TRUE(secondWhole);
}

}  // namespace
}  // namespace qel::link::platform
