// What the workflow relies on from a window toolkit, run over every implementation, so that
// the in-memory toolkit cannot drift from the real ones. Each implementation comes with a
// Side: the toolkit itself plus the few things only an operator or the platform can do (close
// a message box, press the close box) or see (the window on screen, a progress bar's range).
// Another implementation joins by its Side and one entry in Implementations below.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/console_toolkit.h"
#include "ui/fake_toolkit.h"
#include "ui/ui.h"

#ifdef QEL_CONTRACT_WITH_QT
#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "ui/qt_toolkit.h"
#endif
#ifdef QEL_CONTRACT_WITH_WIN32
#include "win32_contract_side.h"  // tests/win32
#endif

namespace qel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kHang = 10s;  // only catches a hang

// A form of its own: the contract is the toolkit's, not the loader window's.
constexpr FormSpec kForm{.name = "Form1",
                         .caption = "contract",
                         .clientWidth = 200,
                         .clientHeight = 100,
                         .font = {},
                         .panelName = "Panel1",
                         .panel = {0, 0, 200, 100}};
constexpr ControlSpec kControls[] = {
    {"Label1", ControlKind::Label, {10, 10, 80, 20}, "label", {}, true},
    {"Button1", ControlKind::Button, {10, 40, 80, 25}, "button", {}, true},
    {"ProgressBar1", ControlKind::ProgressBar, {10, 70, 150, 17}, "", {}, true},
};

// The operator of an in-memory toolkit, which hears of each box while it is open: the armed
// action runs, then the operator closes the box, unless told to leave it for the toolkit.
class InMemoryOperator {
 public:
  // The next box that waits for the operator runs whileOpen, then the operator closes it.
  void AnswerNextBox(std::function<void()> whileOpen) { next_ = std::move(whileOpen); }
  // The next box runs whileOpen and is left for the toolkit to close; one still open after it
  // is closed by the operator and counts as answered.
  void LeaveNextBoxOpen(std::function<void()> whileOpen) {
    next_ = std::move(whileOpen);
    leaveOpen_ = true;
  }
  void Disarm() { next_ = {}; }
  // Boxes the operator had to close.
  int Answered() const { return answered_; }

 protected:
  // A box waits for the operator; stillOpen tells whether the toolkit has closed it since.
  void BoxWaits(const std::function<bool()>& stillOpen) {
    const bool leave = std::exchange(leaveOpen_, false);
    if (auto action = std::exchange(next_, {})) action();
    if (!leave || stillOpen()) ++answered_;
  }

 private:
  std::function<void()> next_;
  bool leaveOpen_ = false;
  int answered_ = 0;
};

class FakeSide : public InMemoryOperator {
 public:
  FakeSide() {
    tk_.SetBoxResponder(
        [this](const BoxRecord&) { BoxWaits([this] { return tk_.TopBoxOpen(); }); });
  }
  Toolkit& Tk() { return tk_; }
  void PressCloseBox() { tk_.CloseBox(); }
  // The operator's click, queued for the window thread and not yet handled (here, input and
  // posted calls share the one queue).
  void QueueClick(std::string_view button) {
    tk_.Post([this, name = std::string(button)] { tk_.Click(name); });
  }
  bool WindowShown() { return tk_.HasForm() && tk_.GetForm().Shown(); }
  std::pair<int, int> Range(std::string_view bar) {
    const FakeProgressBar& b = tk_.FindProgressBar(bar);
    return {b.Min(), b.Max()};
  }
  // The position the bar shows.
  int Shown(std::string_view bar) { return tk_.FindProgressBar(bar).Position(); }

 private:
  FakeToolkit tk_;
};

// The command-line loader's toolkit: its operator is the program, which confirms each box the
// moment it is reported. A box left to the toolkit is taken away by it only once it has been
// told to close boxes at once; else the operator still has to confirm it.
class ConsoleSide : public InMemoryOperator {
 public:
  ConsoleSide() {
    ConsoleEvents events;
    events.box = [this](std::string_view, BoxIcon, bool waited) {
      if (waited) BoxWaits([this] { return !tk_.BoxesCloseAtOnce(); });
    };
    tk_.SetEvents(std::move(events));
  }
  Toolkit& Tk() { return tk_; }
  void PressCloseBox() { tk_.CloseBox(); }
  void QueueClick(std::string_view button) {
    tk_.Post([this, name = std::string(button)] { tk_.Click(name); });
  }
  bool WindowShown() { return tk_.FormShown(); }
  std::pair<int, int> Range(std::string_view bar) { return tk_.RangeOf(bar); }
  int Shown(std::string_view bar) { return tk_.GetProgressBar(bar).Position(); }

 protected:
  ConsoleToolkit tk_;
};

// The console toolkit as the Windows program runs it: its waits sleep in a platform pump (there
// the hidden window's), which every Post and Wake must end. This pump has no messages of its
// own; it checks that none of the toolkit's wake-ups is lost on the way.
class TestPump final : public ConsolePump {
 public:
  void Dispatch() override {}
  void Wait(unsigned ms) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; });
    signalled_ = false;
  }
  void Signal() override {
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

class ConsolePumpSide : public ConsoleSide {
 public:
  ConsolePumpSide() { tk_.SetPump(&pump_); }

 private:
  TestPump pump_;  // destroyed after the toolkit stops using it: the Side ends with the test
};

#ifdef QEL_CONTRACT_WITH_QT
class QtSide {
 public:
  Toolkit& Tk() { return tk_; }
  // Polls for a box that is new (not one being answered already), so a nested box is found
  // from inside the outer one's loop. The poll runs only while armed: a running timer would
  // end every WaitMessage early.
  void AnswerNextBox(std::function<void()> whileOpen) {
    armed_ = true;
    next_ = std::move(whileOpen);
    Poll();
  }
  // A box the toolkit has closed is hidden at once (its loop ends when control is back in it).
  void LeaveNextBoxOpen(std::function<void()> whileOpen) {
    leaveOpen_ = true;
    AnswerNextBox(std::move(whileOpen));
  }
  void Disarm() { armed_ = false; }
  int Answered() const { return answered_; }
  void PressCloseBox() { tk_.Window()->close(); }
  // The operator's press and release on the button, queued as mouse events.
  void QueueClick(std::string_view button) {
    auto* w = tk_.Window()->findChild<QPushButton*>(
        QString::fromUtf8(button.data(), static_cast<qsizetype>(button.size())));
    ASSERT_NE(w, nullptr) << button;
    const QPointF at = QRectF(w->rect()).center();
    const QPointF global = w->mapToGlobal(at);
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                   Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  }
  bool WindowShown() { return tk_.Window() && tk_.Window()->isVisible(); }
  std::pair<int, int> Range(std::string_view bar) {
    auto* w = tk_.Window()->findChild<QProgressBar*>(
        QString::fromUtf8(bar.data(), static_cast<qsizetype>(bar.size())));
    EXPECT_NE(w, nullptr) << bar;
    return w ? std::pair{w->minimum(), w->maximum()} : std::pair{0, 0};
  }
  int Shown(std::string_view bar) {
    auto* w = tk_.Window()->findChild<QProgressBar*>(
        QString::fromUtf8(bar.data(), static_cast<qsizetype>(bar.size())));
    EXPECT_NE(w, nullptr) << bar;
    return w ? w->value() : -1;
  }

 private:
  void Poll() {
    QTimer::singleShot(2, &context_, [this] {
      if (!armed_) return;
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || std::find(answering_.begin(), answering_.end(), box) != answering_.end()) {
        Poll();
        return;
      }
      armed_ = false;
      const bool leave = std::exchange(leaveOpen_, false);
      answering_.push_back(box);
      if (auto action = std::exchange(next_, {})) action();
      answering_.pop_back();
      if (leave && !box->isVisible()) return;
      ++answered_;
      ASSERT_EQ(box->buttons().size(), 1);
      box->buttons().front()->click();
    });
  }

  QtToolkit tk_;
  QObject context_;  // ends the poll with the Side
  std::function<void()> next_;
  std::vector<QMessageBox*> answering_;
  bool armed_ = false;
  bool leaveOpen_ = false;
  int answered_ = 0;
};
#endif

template <class Side>
class ToolkitContract : public ::testing::Test {
 protected:
  Form& Create() {
    tk_.SetTitle("contract");
    return tk_.CreateForm(kForm, kControls, static_cast<int>(std::size(kControls)));
  }
  // Pumps as the workflow's waits do, until pred holds (true) or bound has passed (false).
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      tk_.ProcessMessages();
      tk_.WaitMessage(5);
    }
    return true;
  }
  void PumpFor(std::chrono::milliseconds span) {
    PumpUntil([] { return false; }, span);
  }

  Side side_;
  Toolkit& tk_ = side_.Tk();
};

#ifdef QEL_CONTRACT_WITH_QT
using Implementations = ::testing::Types<FakeSide, ConsoleSide, ConsolePumpSide, QtSide>;
#elif defined(QEL_CONTRACT_WITH_WIN32)
using Implementations = ::testing::Types<FakeSide, ConsoleSide, ConsolePumpSide, Win32Side>;
#else
using Implementations = ::testing::Types<FakeSide, ConsoleSide, ConsolePumpSide>;
#endif

class SideNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, FakeSide>) return "fake";
    if constexpr (std::is_same_v<T, ConsoleSide>) return "console";
    if constexpr (std::is_same_v<T, ConsolePumpSide>) return "console_pump";
#ifdef QEL_CONTRACT_WITH_QT
    if constexpr (std::is_same_v<T, QtSide>) return "qt";
#endif
#ifdef QEL_CONTRACT_WITH_WIN32
    if constexpr (std::is_same_v<T, Win32Side>) return "win32";
#endif
    return "other";
  }
};
TYPED_TEST_SUITE(ToolkitContract, Implementations, SideNames);

TYPED_TEST(ToolkitContract, BoxDisablesTheFormUntilTheOperatorClosesIt) {
  auto& tk = this->tk_;
  auto& side = this->side_;
  Form& form = this->Create();
  form.Show();
  Timer& timer = tk.CreateTimer("Timer1", 10);
  int ticks = 0;
  timer.OnTimer([&] { ++ticks; });
  bool outerDisabled = false, innerDisabled = false, disabledAfterInner = false;
  bool timerRanMeanwhile = false;
  side.AnswerNextBox([&] {
    outerDisabled = !form.Enabled();
    timer.SetEnabled(true);
    timerRanMeanwhile = this->PumpUntil([&] { return ticks > 0; }, kHang);
    timer.SetEnabled(false);
    // A box from inside a box (a host message handled while "Time out" shows).
    side.AnswerNextBox([&] { innerDisabled = !form.Enabled(); });
    tk.MessageBox("inner", BoxIcon::Error);
    disabledAfterInner = !form.Enabled();
  });
  tk.MessageBox("outer", BoxIcon::None);
  EXPECT_EQ(side.Answered(), 2);
  EXPECT_TRUE(outerDisabled);
  EXPECT_TRUE(timerRanMeanwhile);
  EXPECT_TRUE(innerDisabled);
  EXPECT_TRUE(disabledAfterInner);
  EXPECT_TRUE(form.Enabled());

  // A form that was disabled before the box stays so.
  form.SetEnabled(false);
  side.AnswerNextBox({});
  tk.MessageBox("again", BoxIcon::None);
  EXPECT_EQ(side.Answered(), 3);
  EXPECT_FALSE(form.Enabled());
}

TYPED_TEST(ToolkitContract, BoxesCloseAtOnceAfterCloseBoxesAtOnce) {
  auto& tk = this->tk_;
  auto& side = this->side_;
  Form& form = this->Create();
  form.Show();
  tk.CloseBoxesAtOnce();
  side.AnswerNextBox({});  // only a rescue: a box that waits would count as answered
  tk.MessageBox("Error Write", BoxIcon::Error);
  tk.MessageBox("Time out", BoxIcon::None);
  side.Disarm();
  EXPECT_EQ(side.Answered(), 0);
  EXPECT_TRUE(form.Enabled());
}

// The window starts to close while boxes are open (here from inside a second box, as a host
// message or the session's end may come): every box open now closes without the operator.
TYPED_TEST(ToolkitContract, CloseBoxesAtOnceClosesTheBoxesOpenNow) {
  auto& tk = this->tk_;
  auto& side = this->side_;
  Form& form = this->Create();
  form.Show();
  bool innerReturned = false;
  side.LeaveNextBoxOpen([&] {
    side.LeaveNextBoxOpen([&] { tk.CloseBoxesAtOnce(); });
    tk.MessageBox("'$ZZ' is not a valid integer value.", BoxIcon::Error);
    innerReturned = true;
  });
  tk.MessageBox("Time out", BoxIcon::None);  // a box left open hangs a real toolkit here
  EXPECT_TRUE(innerReturned);
  EXPECT_EQ(side.Answered(), 0);
  EXPECT_TRUE(form.Enabled());
}

TYPED_TEST(ToolkitContract, CloseAsksTheHandlerAndTheDisabledFormTakesNoCloseBox) {
  auto& tk = this->tk_;
  auto& side = this->side_;
  Form& form = this->Create();
  form.Show();
  int queries = 0;
  bool allow = false;
  form.OnCloseQuery([&] {
    ++queries;
    return allow;
  });
  int queriesWhileDisabled = -1;
  bool shownAfterRefusal = false;
  tk.Post([&] {
    side.PressCloseBox();
    form.Close();
    shownAfterRefusal = side.WindowShown();
    form.SetEnabled(false);
    side.PressCloseBox();
    queriesWhileDisabled = queries;
    form.SetEnabled(true);
    allow = true;
    side.PressCloseBox();
  });
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_TRUE(shownAfterRefusal);
  EXPECT_EQ(queriesWhileDisabled, 2);
  EXPECT_EQ(queries, 3);
  EXPECT_FALSE(side.WindowShown());
}

TYPED_TEST(ToolkitContract, CloseDuringAHandlerEndsRunOnlyAfterItReturns) {
  auto& tk = this->tk_;
  auto& side = this->side_;
  Form& form = this->Create();
  form.Show();
  form.OnCloseQuery([] { return true; });
  bool laterRan = false, shownAfterClose = false, finished = false;
  tk.Post([&] {
    form.Close();
    // The handler goes on pumping, as a load does, and still owns a window on screen.
    tk.Post([&] { laterRan = true; });
    this->PumpUntil([&] { return laterRan; }, kHang);
    shownAfterClose = side.WindowShown();
    finished = true;
  });
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(laterRan);
  EXPECT_TRUE(shownAfterClose);
  EXPECT_FALSE(side.WindowShown());
}

TYPED_TEST(ToolkitContract, CloseBeforeRunEndsRunAtOnce) {
  auto& tk = this->tk_;
  Form& form = this->Create();
  form.Show();
  form.OnCloseQuery([] { return true; });
  form.Close();
  EXPECT_EQ(tk.Run(), 0);  // a hang fails on the test's timeout
  EXPECT_FALSE(this->side_.WindowShown());
}

TYPED_TEST(ToolkitContract, DestroyEndsRunWithoutAskingAndAfterItNothingAsks) {
  auto& tk = this->tk_;
  Form& form = this->Create();
  form.Show();
  int queries = 0;
  form.OnCloseQuery([&] {
    ++queries;
    return false;
  });
  Timer& timer = tk.CreateTimer("Timer2", 20);
  timer.OnTimer([&] { form.Destroy(); });
  timer.SetEnabled(true);
  EXPECT_EQ(tk.Run(), 0);
  EXPECT_EQ(queries, 0);
  EXPECT_FALSE(this->side_.WindowShown());
  form.Close();
  form.Destroy();
  EXPECT_EQ(queries, 0);
  // The closing steps still set texts: the controls keep their state without a window.
  Label& label = tk.GetLabel("Label1");
  label.SetText("Нет связи");
  EXPECT_EQ(label.Text(), "Нет связи");
}

TYPED_TEST(ToolkitContract, WaitMessageSleepsUntilWakeOrDeadline) {
  auto& tk = this->tk_;
  this->Create();
  tk.ProcessMessages();  // what start-up left queued
  auto start = Clock::now();
  tk.WaitMessage(50);
  EXPECT_GE(Clock::now() - start, 40ms);  // slept, did not return early

  // A Wake before the wait ends it at once.
  tk.Wake();
  start = Clock::now();
  tk.WaitMessage(60'000);
  EXPECT_LT(Clock::now() - start, kHang);

  // A Wake from another thread ends a wait that is under way...
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    tk.Wake();
  });
  start = Clock::now();
  tk.WaitMessage(60'000);
  EXPECT_LT(Clock::now() - start, kHang);
  waker.join();

  // Once a wait has seen the Wake (this one, if the last ended on something else), the next
  // wait sleeps again.
  tk.WaitMessage(0);
  tk.ProcessMessages();
  start = Clock::now();
  tk.WaitMessage(50);
  EXPECT_GE(Clock::now() - start, 40ms);
}

// The reply wait sleeps in WaitMessage with no pump before it, so what is already queued when
// it starts (and no Wake is pending) is handled by that one wait, which then returns.
TYPED_TEST(ToolkitContract, WaitMessageHandlesWhatIsAlreadyPending) {
  auto& tk = this->tk_;
  auto& side = this->side_;
  Form& form = this->Create();
  form.Show();
  Timer& timer = tk.CreateTimer("Timer1", 20);
  Button& button = tk.GetButton("Button1");
  int handled = 0;
  timer.OnTimer([&] {
    ++handled;
    timer.SetEnabled(false);
  });
  button.OnClick([&] { ++handled; });
  const struct {
    const char* what;
    std::function<void()> queue;
  } cases[] = {
      {"posted call", [&] { tk.Post([&] { ++handled; }); }},
      {"posted call from another thread",
       [&] { std::thread([&] { tk.Post([&] { ++handled; }); }).join(); }},
      {"due timer",
       [&] {
         timer.SetEnabled(true);
         tk.Sleep(60);  // due, not yet handled
       }},
      {"queued click", [&] { side.QueueClick("Button1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    this->PumpFor(30ms);  // what start-up or the case before left queued
    tk.WaitMessage(0);    // and no Wake pending
    handled = 0;
    c.queue();
    const auto start = Clock::now();
    tk.WaitMessage(60'000);
    EXPECT_EQ(handled, 1);
    EXPECT_LT(Clock::now() - start, kHang);
  }
}

TYPED_TEST(ToolkitContract, PostFromAnotherThreadRunsOnTheWindowThreadInOrder) {
  auto& tk = this->tk_;
  this->Create();
  const auto windowThread = std::this_thread::get_id();
  std::vector<int> order;  // touched only on the window thread
  std::atomic<bool> offThread{false};
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      tk.Post([&, i] {
        if (std::this_thread::get_id() != windowThread) offThread = true;
        order.push_back(i);
      });
    }
  });
  poster.join();
  // Only waits: a posted message is handled by the wait that it ends.
  const auto end = Clock::now() + kHang;
  while (order.size() < 3 && Clock::now() < end) tk.WaitMessage(60'000);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(offThread);
}

TYPED_TEST(ToolkitContract, TimersFireOnlyWhileEnabledAfterTheirInterval) {
  auto& tk = this->tk_;
  this->Create();
  Timer& fast = tk.CreateTimer("Timer1", 20);
  Timer& slow = tk.CreateTimer("Timer2", 60'000);
  Timer& zero = tk.CreateTimer("Timer3", 0);
  int fastTicks = 0, slowTicks = 0, zeroTicks = 0;
  fast.OnTimer([&] { ++fastTicks; });
  slow.OnTimer([&] { ++slowTicks; });
  zero.OnTimer([&] { ++zeroTicks; });
  EXPECT_FALSE(fast.Enabled());  // created disabled
  this->PumpFor(100ms);
  EXPECT_EQ(fastTicks, 0);

  slow.SetEnabled(true);
  zero.SetEnabled(true);
  fast.SetEnabled(true);
  EXPECT_TRUE(fast.Enabled());
  const auto start = Clock::now();
  ASSERT_TRUE(this->PumpUntil([&] { return fastTicks >= 2; }, kHang));
  EXPECT_GE(Clock::now() - start, 35ms);  // two whole intervals
  EXPECT_EQ(slowTicks, 0);
  EXPECT_EQ(zeroTicks, 0);  // an interval of 0 never fires

  // A handler that disables its own timer gets one tick (the answer timer's pattern).
  fastTicks = 0;
  fast.OnTimer([&] {
    ++fastTicks;
    fast.SetEnabled(false);
  });
  fast.SetEnabled(true);
  ASSERT_TRUE(this->PumpUntil([&] { return fastTicks == 1; }, kHang));
  this->PumpFor(100ms);
  EXPECT_EQ(fastTicks, 1);
  EXPECT_FALSE(fast.Enabled());
}

TYPED_TEST(ToolkitContract, ProgressPositionStaysInsideTheRange) {
  this->Create();
  ProgressBar& bar = this->tk_.GetProgressBar("ProgressBar1");
  const struct {
    int min, max;
    std::optional<int> set;
    int position;
    std::pair<int, int> range;
  } cases[] = {
      {0, 260, 300, 260, {0, 260}},
      {0, 260, -1, 0, {0, 260}},
      {0, 100, {}, 50, {0, 100}},  // the position is kept
      {0, 30, {}, 30, {0, 30}},    // a smaller range pulls it in
      {60, 80, {}, 60, {60, 80}},
      // max below min: min is the only position (an image of no blocks asks for 0..-1).
      {5, 3, 4, 5, {5, 5}},
      {0, -1, 7, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    bar.SetRange(0, 100);
    bar.SetPosition(50);
    bar.SetRange(c.min, c.max);
    if (c.set) bar.SetPosition(*c.set);
    EXPECT_EQ(bar.Position(), c.position);
    EXPECT_EQ(this->side_.Range("ProgressBar1"), c.range);
    EXPECT_EQ(this->side_.Shown("ProgressBar1"), c.position);
  }
}

}  // namespace
}  // namespace qel::ui
