// What one drawn progress step costs the loader: the loader's own window (the form and its
// controls from the app's layout) is shown, and its progress bar is stepped through a load's
// 260 positions, as the load loop does, with one pass of the message loop after each step.
// The same sweep with the bar hidden paints nothing; the difference, over the steps that
// painted, is the cost of one repaint. Prints one JSON line: the process's CPU (every thread:
// the window thread and Qt's X event thread) and the window thread's alone, per repaint, in
// microseconds, medians over the rounds. Run on the platform the loader uses (xcb under Xvfb
// in the benchmark). The window is sent to the X server as the loader sends it; with --shm, as
// Qt does by default (through shared memory). --grab PREFIX also saves the window as the X
// server shows it, at a few positions, as PREFIX-<position>.png (to compare the two ways).
#include <time.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "app/layout.h"
#include "bench_clock.h"
#include "ui/qt_toolkit.h"

namespace {

using qel::bench::CpuUs;
using qel::bench::Median;

constexpr int kRounds = 15;
constexpr int kBlocks = 260;

// Counts the bar's paints.
class PaintCount final : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

void Settle(qel::ui::QtToolkit& tk) {
  for (int i = 0; i < 20; ++i) {
    tk.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool shm = false;
  const char* grab = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shm") == 0) shm = true;
    if (std::strcmp(argv[i], "--grab") == 0 && i + 1 < argc) grab = argv[++i];
  }
  if (!shm) qel::ui::QtToolkit::BeforeApplication();
  QApplication app(argc, argv);
  qel::ui::QtToolkit tk;
  using namespace qel::app;
  tk.CreateForm(kFormSpec, kControls.data(), static_cast<int>(kControls.size())).Show();
  Settle(tk);
  qel::ui::ProgressBar& bar = tk.GetProgressBar("ProgressBar1");
  tk.GetButton("Button1").SetVisible(false);
  tk.GetButton("Button2").SetVisible(false);
  bar.SetRange(0, kBlocks - 1);
  auto* qbar = tk.Window()->findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
  PaintCount count;
  if (qbar) qbar->installEventFilter(&count);

  // One sweep as a load makes it: every position in turn, a loop pass after each. Returns
  // (process CPU, window thread CPU, paints of the bar).
  const auto sweep = [&](bool visible) {
    bar.SetPosition(0);
    bar.SetVisible(visible);
    Settle(tk);
    const int paints0 = count.paints;
    const double p0 = CpuUs(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = CpuUs(CLOCK_THREAD_CPUTIME_ID);
    for (int k = 0; k < kBlocks; ++k) {
      bar.SetPosition(k);
      tk.ProcessMessages();
    }
    // What the X event thread does for the last repaint comes a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tk.ProcessMessages();
    const double t1 = CpuUs(CLOCK_THREAD_CPUTIME_ID);
    const double p1 = CpuUs(CLOCK_PROCESS_CPUTIME_ID);
    return std::tuple{p1 - p0, t1 - t0, count.paints - paints0};
  };

  if (grab) {
    // Read back from the server: what the operator sees, not Qt's own image of it.
    bar.SetVisible(true);
    for (const int at : {0, 40, 130, 200, kBlocks - 1}) {
      for (int k = 0; k <= at; ++k) {
        bar.SetPosition(k);
        tk.ProcessMessages();
      }
      Settle(tk);
      const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(tk.Window()->winId());
      if (!shot.save(QStringLiteral("%1-%2.png").arg(QString::fromLocal8Bit(grab)).arg(at))) {
        std::fprintf(stderr, "cannot save the window at %d\n", at);
        return 1;
      }
      bar.SetPosition(0);
    }
  }

  std::vector<double> process, window, paints;
  for (int r = 0; r < kRounds; ++r) {
    const auto [pv, tv, nv] = sweep(true);
    const auto [ph, th, nh] = sweep(false);
    const int n = std::max(1, nv - nh);
    process.push_back((pv - ph) / n);
    window.push_back((tv - th) / n);
    paints.push_back(nv - nh);
  }
  std::printf(
      "{\"rounds\":%d,\"shm\":%s,\"repaints_per_sweep\":%.0f,\"process_us_per_repaint\":%.1f,"
      "\"window_thread_us_per_repaint\":%.1f}\n",
      kRounds, shm ? "true" : "false", Median(paints), Median(process), Median(window));
  return 0;
}
