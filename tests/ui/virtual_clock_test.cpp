// The fake toolkit on virtual time: its clock's order of events, and each of the toolkit's
// waits moving that clock exactly as far as it would have waited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/fake_toolkit.h"
#include "ui/virtual_clock.h"

namespace qel::ui {
namespace {

TEST(VirtualClock, RunsEventsInTimeOrderThenInTheOrderScheduled) {
  VirtualClock clock;
  std::vector<std::string> ran;
  const auto note = [&](std::string what) {
    return [&, what] { ran.push_back(what + "@" + std::to_string(clock.Now())); };
  };
  clock.At(30, note("c"));
  clock.At(10, note("a"));
  clock.At(10, note("b"));
  const auto cancelled = clock.At(20, note("never"));
  clock.At(25, [&] {
    ran.push_back("d@" + std::to_string(clock.Now()));
    clock.After(0, note("e"));    // due at once: still inside this move
    clock.After(100, note("f"));  // beyond it
  });
  EXPECT_TRUE(clock.Cancel(cancelled));
  EXPECT_FALSE(clock.Cancel(cancelled));
  clock.AdvanceBy(40);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@10", "b@10", "d@25", "e@25", "c@30"}));
  EXPECT_EQ(clock.Now(), 40u);
  EXPECT_EQ(clock.NextDue(), std::optional<VirtualClock::Ms>{125});
  // A moment already past runs at the next move, even one by nothing.
  clock.At(5, note("late"));
  clock.RunDue();
  EXPECT_EQ(ran.back(), "late@40");
}

class VirtualToolkit : public ::testing::Test {
 protected:
  FakeToolkit tk{FakeTime::kVirtual};
  VirtualClock& clock = tk.Clock();
};

TEST_F(VirtualToolkit, EachWaitMovesTheClockAsFarAsItWouldHaveWaited) {
  struct Row {
    const char* name;
    unsigned timerMs;  // 0: no timer
    int wakeAtMs;      // -1: nothing wakes it
    unsigned waitMs;
    VirtualClock::Ms endsAt;
  } rows[] = {
      {"nothing comes", 0, -1, 250, 250},        {"a timer is due first", 40, -1, 250, 40},
      {"an event wakes it", 0, 70, 250, 70},     {"an event after the bound", 0, 400, 250, 250},
      {"a wake left from before", 0, 0, 250, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeToolkit t(FakeTime::kVirtual);
    int fired = 0;
    if (r.timerMs) {
      Timer& timer = t.CreateTimer("Timer1", r.timerMs);
      timer.OnTimer([&] { ++fired; });
      timer.SetEnabled(true);
    }
    if (r.wakeAtMs == 0) t.Wake();
    if (r.wakeAtMs > 0) t.Clock().At(static_cast<unsigned>(r.wakeAtMs), [&] { t.Wake(); });
    t.WaitMessage(r.waitMs);
    EXPECT_EQ(t.Clock().Now(), r.endsAt);
    EXPECT_EQ(fired, r.timerMs ? 1 : 0);
  }
}

TEST_F(VirtualToolkit, SleepLetsTheClocksEventsRunButHandlesNoMessage) {
  bool posted = false;
  bool event = false;
  tk.Post([&] { posted = true; });
  clock.At(30, [&] { event = true; });
  tk.Sleep(50);
  EXPECT_EQ(clock.Now(), 50u);
  EXPECT_TRUE(event);
  EXPECT_FALSE(posted);
  tk.RunUntilIdle();
  EXPECT_TRUE(posted);
  EXPECT_EQ(clock.Now(), 50u);
}

TEST_F(VirtualToolkit, RunUntilSeesWhatAnEventChangedAtItsMoment) {
  bool open = false;
  clock.At(123, [&] { open = true; });  // changes state without waking anybody
  EXPECT_TRUE(tk.RunUntil([&] { return open; }, std::chrono::seconds(5)));
  EXPECT_EQ(clock.Now(), 123u);
  EXPECT_FALSE(tk.RunUntil([] { return false; }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(clock.Now(), 1123u);
}

TEST_F(VirtualToolkit, TimersAndTheTickCounterFollowTheClock) {
  tk.SetTickOffset(0xFFFFFFFFu - 9);
  Timer& timer = tk.CreateTimer("Timer1", 100);
  std::vector<std::uint32_t> ticks;
  timer.OnTimer([&] { ticks.push_back(tk.GetTickCount()); });
  timer.SetEnabled(true);
  tk.AdvanceBy(350);
  // Every 100 ms of the clock, across the counter's wrap.
  EXPECT_EQ(ticks, (std::vector<std::uint32_t>{90, 190, 290}));
  EXPECT_EQ(tk.GetTickCount(), 340u);
}

}  // namespace
}  // namespace qel::ui
