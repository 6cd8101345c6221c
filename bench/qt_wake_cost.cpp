// What the window thread pays for one reply wait in the Qt toolkit, against a bare wait: a
// helper thread plays the link thread and wakes the waiter 2 ms after it was asked to. Prints
// one JSON line of the waiting thread's CPU per wait and wake, in microseconds:
//   bare          a condition-variable wait, woken by notify (the least a wake can cost);
//   wait_message  WaitMessage(1000) ended by Wake(), as the reply wait sleeps;
//   pump          one ProcessMessages with nothing pending, as the reply wait does per reply.
// Run on the platform the loader uses (xcb under Xvfb in the benchmark; offscreen otherwise).
#include <QApplication>
#include <QProgressBar>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "ui/qt_toolkit.h"

namespace {

using qel::bench::Median;
using qel::bench::ThreadCpuUs;

constexpr int kRounds = 400;
constexpr auto kWakeAfter = std::chrono::milliseconds(2);

// The helper: each time it is asked, it sleeps kWakeAfter and then runs the wake it was given.
class Waker {
 public:
  template <class Wake>
  explicit Waker(Wake wake)
      : thread_([this, wake] {
          std::unique_lock lock(m_);
          for (;;) {
            cv_.wait(lock, [this] { return asked_ || stop_; });
            if (stop_) return;
            asked_ = false;
            lock.unlock();
            std::this_thread::sleep_for(kWakeAfter);
            wake();
            lock.lock();
          }
        }) {}
  ~Waker() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Ask() {
    {
      std::lock_guard lock(m_);
      asked_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool stop_ = false;
  std::thread thread_;
};

template <class Round>
double PerRound(Round round) {
  std::vector<double> cpu;
  cpu.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const double c0 = ThreadCpuUs();
    round();
    cpu.push_back(ThreadCpuUs() - c0);
  }
  return Median(cpu);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qel::ui::QtToolkit tk;
  static constexpr qel::ui::ControlSpec kBar[] = {
      {"ProgressBar1", qel::ui::ControlKind::ProgressBar, {10, 10, 150, 17}, "", {}, true}};
  tk.CreateForm({"Form1", "wake", 200, 60, {}, "Panel1", {0, 0, 200, 60}}, kBar, 1).Show();
  for (int i = 0; i < 20; ++i) tk.ProcessMessages();

  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  double bare = 0;
  {
    Waker waker([&] {
      {
        std::lock_guard lock(m);
        woken = true;
      }
      cv.notify_one();
    });
    bare = PerRound([&] {
      waker.Ask();
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return woken; });
      woken = false;
    });
  }
  double wait = 0;
  {
    Waker waker([&] { tk.Wake(); });
    wait = PerRound([&] {
      waker.Ask();
      tk.WaitMessage(1000);
    });
  }
  const double pump = PerRound([&] { tk.ProcessMessages(); });
  std::printf("{\"rounds\":%d,\"bare_us\":%.1f,\"wait_message_us\":%.1f,\"pump_us\":%.1f}\n",
              kRounds, bare, wait, pump);
  return 0;
}
