#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/layout.h"
#include "ui/fake_toolkit.h"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only catches a hang; never a timing claim.
constexpr auto kHang = 10s;

class FakeToolkitTest : public ::testing::Test {
 protected:
  // Also sets the application title, which the message box test expects on its boxes; the form's
  // caption is a separate text.
  Form& Create() {
    Form& form = tk.CreateForm(app::kFormSpec, app::kControls.data(),
                               static_cast<int>(app::kControls.size()));
    tk.SetTitle(app::kApplicationTitle);
    return form;
  }
  FakeToolkit tk;
};

TEST_F(FakeToolkitTest, FormTakesTheLayoutTable) {
  Form& form = Create();
  tk.SetFrame(6, 25);
  // The frame is added to the size in the layout: 344 + 6 = 350 wide and 270 + 25 = 295 high.
  EXPECT_EQ(form.Width(), 344 + 6);
  EXPECT_EQ(form.Height(), 270 + 25);
  EXPECT_EQ(tk.GetForm().Caption(), "QEL USB Interface loader V2.0");
  for (const ControlSpec& c : app::kControls) {
    SCOPED_TRACE(std::string(c.name));
    switch (c.kind) {
      case ControlKind::Label:
        EXPECT_EQ(tk.FindLabel(c.name).Text(), c.text);
        EXPECT_EQ(tk.FindLabel(c.name).Visible(), c.visible);
        EXPECT_EQ(tk.FindLabel(c.name).Bounds().left, c.rect.left);
        break;
      case ControlKind::Button:
        EXPECT_EQ(tk.FindButton(c.name).Text(), c.text);
        EXPECT_EQ(tk.FindButton(c.name).Visible(), c.visible);
        break;
      case ControlKind::ProgressBar:
        EXPECT_EQ(tk.FindProgressBar(c.name).Visible(), c.visible);
        EXPECT_EQ(tk.FindProgressBar(c.name).Position(), 0);
        EXPECT_EQ(tk.FindProgressBar(c.name).Min(), 0);
        EXPECT_EQ(tk.FindProgressBar(c.name).Max(), 100);
        break;
    }
  }
  // Building the form, setting the title and setting the frame are not recorded, so later tests
  // can compare the history from its first entry.
  EXPECT_TRUE(tk.History().empty());
}

TEST_F(FakeToolkitTest, HistoryKeepsChangesInOrderAndSkipsNonChanges) {
  Form& form = Create();
  tk.GetLabel("Label7").SetText("2.10");
  tk.GetLabel("Label7").SetText("2.10");  // no change
  tk.GetButton("Button2").SetVisible(true);
  tk.GetButton("Button1").SetVisible(false);  // already hidden
  tk.GetProgressBar("ProgressBar1").SetRange(0, 260);
  tk.GetProgressBar("ProgressBar1").SetPosition(5);
  form.Move(10, 20);
  form.Show();
  // The eight calls above leave six entries, as the two that changed nothing are skipped. The
  // whole history is compared, so an extra entry fails the test just as a missing one does.
  const std::vector<Change> expected = {
      {"Label7", "text", "2.10"},          {"Button2", "visible", "true"},
      {"ProgressBar1", "range", "0..260"}, {"ProgressBar1", "position", "5"},
      {"Form1", "left/top", "10,20"},      {"Form1", "shown", "true"},
  };
  EXPECT_EQ(tk.History(), expected);
}

TEST_F(FakeToolkitTest, TimerFiresOnlyWhileEnabledAfterItsInterval) {
  Create();
  // 60 s is well beyond kHang, so a tick of this timer here would be far too early. The timer with
  // interval 0 must not tick at all, even once enabled.
  Timer& slow = tk.CreateTimer("Timer1", 60'000);
  Timer& fast = tk.CreateTimer("Timer2", 20);
  Timer& zero = tk.CreateTimer("Timer3", 0);
  int slowTicks = 0, fastTicks = 0, zeroTicks = 0;
  slow.OnTimer([&] { ++slowTicks; });
  fast.OnTimer([&] { ++fastTicks; });
  zero.OnTimer([&] { ++zeroTicks; });
  EXPECT_FALSE(fast.Enabled());  // created disabled

  // Disabled: nothing fires however long we pump.
  EXPECT_FALSE(tk.RunUntil([&] { return fastTicks > 0; }, 100ms));

  slow.SetEnabled(true);
  zero.SetEnabled(true);
  // Read before the timer is enabled, so the measured time cannot come out shorter than the two
  // intervals.
  const auto start = Clock::now();
  fast.SetEnabled(true);
  ASSERT_TRUE(tk.RunUntil([&] { return fastTicks >= 2; }, kHang));
  EXPECT_GE(Clock::now() - start, 40ms);  // two whole intervals
  EXPECT_EQ(slowTicks, 0);
  EXPECT_EQ(zeroTicks, 0);

  // A handler that disables its timer gets one tick (the answer-window timer's pattern).
  fast.OnTimer([&] {
    ++fastTicks;
    fast.SetEnabled(false);
  });
  fastTicks = 0;
  fast.SetEnabled(true);
  ASSERT_TRUE(tk.RunUntil([&] { return fastTicks == 1; }, kHang));
  EXPECT_FALSE(tk.RunUntil([&] { return fastTicks > 1; }, 100ms));
  // The count carries on when the handler is replaced: two ticks under the first handler and one
  // under the second. Exactly two also means that RunUntil stopped as soon as its condition held.
  EXPECT_EQ(tk.FindTimer("Timer2").Fired(), 2 + 1);
}

TEST_F(FakeToolkitTest, WaitMessageEndsWhenATimerIsDue) {
  Create();
  Timer& t = tk.CreateTimer("Timer1", 20);
  int ticks = 0;
  t.OnTimer([&] { ++ticks; });
  t.SetEnabled(true);
  const auto start = Clock::now();
  // The wait has to notice that the timer is due after 20 ms instead of sleeping out its 60 s. The
  // tick itself is checked only after the messages are processed.
  tk.WaitMessage(60'000);
  EXPECT_LT(Clock::now() - start, kHang);
  tk.ProcessMessages();
  EXPECT_EQ(ticks, 1);
}

TEST_F(FakeToolkitTest, RunUntilReportsTheBound) {
  EXPECT_FALSE(tk.RunUntil([] { return false; }, 30ms));
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag.store(true, std::memory_order_release);
  });
  // The other thread sets the flag without calling Wake, so RunUntil has to look at the condition
  // again by itself, not just after an event.
  EXPECT_TRUE(tk.RunUntil([&] { return flag.load(std::memory_order_acquire); }, kHang));
  setter.join();
}

TEST_F(FakeToolkitTest, MessageBoxIsRecordedWithTheFormDisabledMeanwhile) {
  Form& form = Create();
  form.Show();
  bool enabledDuringBox = true;
  int openDuringBox = 0;
  std::vector<std::string> answered;
  // Runs while the box is up, in the operator's place; the box closes when it returns.
  tk.SetBoxResponder([&](const BoxRecord& box) {
    answered.push_back(box.text);
    enabledDuringBox = enabledDuringBox && form.Enabled();
    openDuringBox = tk.OpenBoxes();
  });
  tk.MessageBox("Time out", BoxIcon::None);
  tk.MessageBox("Error Write", BoxIcon::Error);
  ASSERT_EQ(tk.Boxes().size(), 2u);
  EXPECT_EQ(tk.Boxes()[0].title, "QEL USB Interface loader");
  EXPECT_EQ(tk.Boxes()[0].icon, BoxIcon::None);
  EXPECT_EQ(tk.Boxes()[1].icon, BoxIcon::Error);
  EXPECT_TRUE(tk.Boxes()[0].formDisabled);
  EXPECT_FALSE(tk.Boxes()[0].closedAtOnce);
  EXPECT_EQ(answered, (std::vector<std::string>{"Time out", "Error Write"}));
  EXPECT_FALSE(enabledDuringBox);
  // The value comes from the second box: 1 and not 2, because the first was closed before it
  // opened.
  EXPECT_EQ(openDuringBox, 1);
  EXPECT_TRUE(form.Enabled());
  EXPECT_EQ(tk.OpenBoxes(), 0);
}

TEST_F(FakeToolkitTest, TimersRunWhileABoxIsOpenAndClicksAreRefused) {
  Form& form = Create();
  form.Show();
  tk.GetButton("Button2").SetVisible(true);
  Timer& t = tk.CreateTimer("Timer2", 10);
  int ticks = 0;
  t.OnTimer([&] { ++ticks; });
  int clicks = 0;
  tk.GetButton("Button2").OnClick([&] { ++clicks; });
  // With the box up the operator can neither click nor close the form, yet a timer enabled at this
  // point still ticks while RunUntil pumps.
  tk.SetBoxResponder([&](const BoxRecord&) {
    EXPECT_FALSE(tk.Click("Button2"));
    EXPECT_FALSE(tk.CloseBox());
    t.SetEnabled(true);
    EXPECT_TRUE(tk.RunUntil([&] { return ticks > 0; }, kHang));
  });
  tk.MessageBox("Time out", BoxIcon::None);
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(clicks, 0);
  // The same click now gets through, which shows that the open box was what refused it.
  EXPECT_TRUE(tk.Click("Button2"));
  EXPECT_EQ(clicks, 1);
}

TEST_F(FakeToolkitTest, NestedBoxKeepsTheFormDisabledUntilTheOuterOneCloses) {
  Form& form = Create();
  form.Show();
  bool enabledAfterInner = true;
  tk.SetBoxResponder([&](const BoxRecord& box) {
    // The responder is called again for the inner box, whose text does not match, so the nesting
    // stops at two.
    if (box.text == "outer") {
      tk.MessageBox("inner", BoxIcon::None);
      // Read between the two closings: the inner box is gone and the outer one is still up.
      enabledAfterInner = form.Enabled();
    }
  });
  tk.MessageBox("outer", BoxIcon::None);
  EXPECT_FALSE(enabledAfterInner);
  EXPECT_TRUE(form.Enabled());
  // The form is disabled once before the outer box and enabled once after it; the inner box adds
  // no such entries of its own.
  const std::vector<Change> expected = {
      {"Form1", "shown", "true"},   {"Form1", "enabled", "false"}, {"box", "open", "outer"},
      {"box", "open", "inner"},     {"box", "close", "inner"},     {"box", "close", "outer"},
      {"Form1", "enabled", "true"},
  };
  EXPECT_EQ(tk.History(), expected);
}

TEST_F(FakeToolkitTest, BoxesCloseAtOnceAfterCloseBoxesAtOnce) {
  Form& form = Create();
  form.Show();
  int responderCalls = 0;
  tk.SetBoxResponder([&](const BoxRecord&) { ++responderCalls; });
  tk.MessageBox("Time out", BoxIcon::None);
  tk.CloseBoxesAtOnce();
  tk.MessageBox("Time out", BoxIcon::None);
  tk.MessageBox("Error Write", BoxIcon::Error);
  // Only the first box reached the responder. The two opened after CloseBoxesAtOnce are recorded
  // but not answered.
  EXPECT_EQ(responderCalls, 1);
  ASSERT_EQ(tk.Boxes().size(), 3u);
  EXPECT_FALSE(tk.Boxes()[0].closedAtOnce);
  EXPECT_TRUE(tk.Boxes()[1].closedAtOnce);
  EXPECT_TRUE(tk.Boxes()[2].closedAtOnce);
  EXPECT_TRUE(tk.Boxes()[2].formDisabled);  // still shown, with the form disabled
  EXPECT_TRUE(form.Enabled());
}

TEST_F(FakeToolkitTest, CloseBoxesAtOnceClosesTheBoxesOpenNow) {
  Form& form = Create();
  form.Show();
  std::vector<bool> openAfterClose;
  tk.SetBoxResponder([&](const BoxRecord& box) {
    if (box.text == "outer") {
      tk.MessageBox("inner", BoxIcon::Error);
    } else {
      EXPECT_TRUE(tk.TopBoxOpen());
      // Called with both boxes open, from the inner one's responder. Both count as closed from
      // here on, though the responders still have to return, the inner one first.
      tk.CloseBoxesAtOnce();
    }
    openAfterClose.push_back(tk.TopBoxOpen());
  });
  tk.MessageBox("outer", BoxIcon::None);
  EXPECT_EQ(openAfterClose, (std::vector<bool>{false, false}));  // inner, then outer
  ASSERT_EQ(tk.Boxes().size(), 2u);
  EXPECT_TRUE(tk.Boxes()[0].closedByClose);
  EXPECT_TRUE(tk.Boxes()[1].closedByClose);
  EXPECT_FALSE(tk.TopBoxOpen());
}

TEST_F(FakeToolkitTest, OperatorActionsAreRefusedWhereTheScreenAllowsNone) {
  Form& form = Create();
  int clicks = 0;
  tk.GetButton("Button1").OnClick([&] { ++clicks; });
  tk.GetButton("Button1").SetVisible(true);
  EXPECT_FALSE(tk.Click("Button1"));  // not shown yet
  EXPECT_FALSE(tk.CloseBox());
  form.Show();
  EXPECT_TRUE(tk.Click("Button1"));
  tk.GetButton("Button1").SetVisible(false);
  EXPECT_FALSE(tk.Click("Button1"));  // hidden
  tk.GetButton("Button1").SetVisible(true);
  form.SetEnabled(false);
  EXPECT_FALSE(tk.Click("Button1"));  // disabled form
  EXPECT_FALSE(tk.CloseBox());
  EXPECT_EQ(form.Enabled(), false);
  // Only the click made while the form was shown and enabled and the button visible reached the
  // handler.
  EXPECT_EQ(clicks, 1);
  // A refused CloseBox does not get as far as the close query.
  EXPECT_EQ(tk.GetForm().CloseQueries(), 0);
}

TEST_F(FakeToolkitTest, CloseBoxAsksTheCloseHandler) {
  Form& form = Create();
  form.Show();
  bool allow = false;
  // allow is captured by reference, so the same handler refuses the first time and agrees the
  // second.
  form.OnCloseQuery([&] { return allow; });
  EXPECT_FALSE(tk.CloseBox());
  EXPECT_FALSE(tk.GetForm().Closed());
  allow = true;
  EXPECT_TRUE(tk.CloseBox());
  EXPECT_TRUE(tk.GetForm().Closed());
  // The refused attempt counts as well as the granted one.
  EXPECT_EQ(tk.GetForm().CloseQueries(), 2);
  EXPECT_EQ(tk.Run(), 0);  // already closed: the loop ends at once
  EXPECT_TRUE(tk.GetForm().Destroyed());
}

TEST_F(FakeToolkitTest, RunEndsWhenATimerClosesTheForm) {
  Form& form = Create();
  form.Show();
  int queries = 0;
  form.OnCloseQuery([&] {
    ++queries;
    return true;
  });
  Timer& t = tk.CreateTimer("Timer2", 20);
  t.OnTimer([&] { form.Close(); });
  t.SetEnabled(true);
  // Run takes no time limit, so the timer's Close is what ends this test.
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_EQ(queries, 1);
  EXPECT_TRUE(tk.GetForm().Destroyed());
}

TEST_F(FakeToolkitTest, CloseDuringAHandlerEndsTheLoopOnlyAfterItReturns) {
  Form& form = Create();
  form.Show();
  tk.GetButton("Button1").SetVisible(true);
  tk.GetButton("Button2").SetVisible(true);
  form.OnCloseQuery([] { return true; });
  bool loadFinished = false;
  bool destroyedDuringLoad = false;
  // A long handler that pumps messages, as a load does; the operator cancels meanwhile.
  tk.GetButton("Button1").OnClick([&] {
    // Posted instead of clicked directly, so that the cancel arrives through ProcessMessages
    // below, nested inside this handler.
    tk.Post([&] { EXPECT_TRUE(tk.Click("Button2")); });
    for (int i = 0; i < 5; ++i) {
      tk.ProcessMessages();
      tk.WaitMessage(5);
    }
    // The cancel has been handled by now and the form has agreed to close, so this shows whether
    // destruction waits for the handler to return.
    destroyedDuringLoad = tk.GetForm().Destroyed();
    loadFinished = true;
  });
  tk.GetButton("Button2").OnClick([&] { form.Close(); });
  tk.Post([&] { EXPECT_TRUE(tk.Click("Button1")); });
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_TRUE(loadFinished);
  EXPECT_FALSE(destroyedDuringLoad);  // the window stayed while the load ran on
  EXPECT_TRUE(tk.GetForm().Closed());
  EXPECT_TRUE(tk.GetForm().Destroyed());
}

TEST_F(FakeToolkitTest, DestroyEndsTheLoopWithoutAsking) {
  Form& form = Create();
  form.Show();
  // This handler would refuse to close, so the loop can end only because Destroy does not ask it.
  form.OnCloseQuery([] { return false; });
  tk.Post([&] { form.Destroy(); });
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_TRUE(tk.GetForm().Destroyed());
  EXPECT_EQ(tk.GetForm().CloseQueries(), 0);
  EXPECT_FALSE(tk.Click("Button2"));
}

TEST_F(FakeToolkitTest, TickCounterWrapsAtTwoToThe32) {
  // 5 ms below the wrap from now on (the offset adds to the time since construction, which a
  // loaded machine makes long); again if the counter passed the wrap before it was read.
  std::uint32_t before = 0;
  for (int round = 0; round < 100; ++round) {
    tk.SetTickOffset(0);
    // The offset was cleared first, so the counter gives the bare elapsed time here. With 40 ms
    // elapsed the offset becomes 0xFFFFFFD2 and the counter then reads 0xFFFFFFFA, six ticks
    // before it returns to 0.
    tk.SetTickOffset(0xFFFFFFFFu - 5 - tk.GetTickCount());
    before = tk.GetTickCount();
    // A counter that has already wrapped reads as a small number, which fails this check and
    // starts another round.
    if (before >= 0xFFFFFFFFu - 5) break;
  }
  ASSERT_GE(before, 0xFFFFFFFFu - 5) << "the counter never read below the wrap";
  tk.Sleep(30);
  const std::uint32_t after = tk.GetTickCount();
  EXPECT_LT(after, before);                                        // wrapped
  // For example, from 0xFFFFFFFA to 24 the subtraction modulo 2^32 gives 30, the time slept.
  EXPECT_GE(static_cast<std::uint32_t>(after - before), 30u);      // unsigned difference holds
  EXPECT_LT(static_cast<std::uint32_t>(after - before), 10'000u);  // hang bound only
}

TEST_F(FakeToolkitTest, ResourcesAndScreen) {
  EXPECT_FALSE(tk.LoadResource("Bin", "Hex").has_value());  // nothing preset
  tk.SetResource("Bin", "Hex", {1, 2, 3});
  tk.SetResource("Bin", "Chk", {'0', '4'});
  EXPECT_EQ(tk.LoadResource("Bin", "Hex"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(tk.LoadResource("Bin", "Chk"), (std::vector<std::uint8_t>{'0', '4'}));
  // Both names must match exactly: the case of the letters counts, and the two cannot be swapped.
  EXPECT_FALSE(tk.LoadResource("Bin", "hex").has_value());
  EXPECT_FALSE(tk.LoadResource("Hex", "Bin").has_value());
  tk.SetScreenSize(1366, 768);
  EXPECT_EQ(tk.ScreenWidth(), 1366);
  EXPECT_EQ(tk.ScreenHeight(), 768);
}

}  // namespace
}  // namespace qel::ui
