// The kept-wake rule (WakeFlag) and the system's event, on either platform.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sync/wake.h"

namespace qel::sync {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only catches a hang.
constexpr auto kHangBound = std::chrono::seconds(5);

TEST(WakeFlag, AWakeIsKeptUntilTakenAndSeveralAreOne) {
  WakeFlag flag;
  EXPECT_FALSE(flag.Take());
  EXPECT_EQ(flag.Give(), WakeFlag::kAwake);  // nobody sleeps: kept, nothing else to do
  EXPECT_EQ(flag.Give(), WakeFlag::kAwake);
  EXPECT_TRUE(flag.Pending());
  EXPECT_TRUE(flag.Take());
  EXPECT_FALSE(flag.Take());
  EXPECT_FALSE(flag.Pending());
}

TEST(WakeFlag, ASleeperSeesAKeptWakeAndAWakerSeesWhereItSleeps) {
  struct Case {
    const char* what;
    bool wake_before;
    int place;
  } cases[] = {{"kept before the sleep", true, 1},
               {"given during the sleep", false, 1},
               {"during a sleep elsewhere", false, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WakeFlag flag;
    if (c.wake_before) (void)flag.Give();
    {
      const WakeFlag::Sleeping sleeping(flag, c.place);
      EXPECT_EQ(sleeping.Woken(), c.wake_before);
      if (!c.wake_before) {
        EXPECT_EQ(flag.Give(), c.place);
      }
    }
    EXPECT_EQ(flag.Give(), WakeFlag::kAwake);  // awake again once the sleep is over
    EXPECT_TRUE(flag.Take());
  }
}

// Whichever side comes first, the sleeper either sees the wake or the waker sees the sleeper:
// never neither.
TEST(WakeFlag, AWakeRacingTheSleepIsNeverMissedByBoth) {
  for (int round = 0; round < 2000; ++round) {
    WakeFlag flag;
    std::atomic<bool> go{false};
    int seen_place = WakeFlag::kAwake;
    std::thread waker([&] {
      while (!go.load()) {
      }
      seen_place = flag.Give();
    });
    bool woken = false;
    {
      go.store(true);
      const WakeFlag::Sleeping sleeping(flag);
      woken = sleeping.Woken();
      waker.join();
    }
    ASSERT_TRUE(woken || seen_place != WakeFlag::kAwake) << "round " << round;
  }
}

TEST(Event, ASignalBeforeTheWaitIsKeptAndSeveralAreOne) {
  Event event;
  ASSERT_TRUE(event.ok());
  EXPECT_FALSE(event.Take());
  event.Signal();
  event.Signal();
  auto start = Clock::now();
  EXPECT_TRUE(event.Wait(10000));
  EXPECT_LT(Clock::now() - start, kHangBound);
  EXPECT_FALSE(event.Take());  // used up by the wait, both signals at once
  event.Signal();
  EXPECT_TRUE(event.Take());
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, AWaitEndsAtASignalFromAnotherThreadOrAtItsBound) {
  Event event;
  ASSERT_TRUE(event.ok());
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(50));
    event.Signal();
  });
  auto start = Clock::now();
  EXPECT_TRUE(event.Wait(100000));
  EXPECT_LT(Clock::now() - start, kHangBound);
  other.join();

  start = Clock::now();
  EXPECT_FALSE(event.Wait(100));
  EXPECT_GE(Clock::now() - start, milliseconds(90));  // the system's timer may round down
}

}  // namespace
}  // namespace qel::sync
