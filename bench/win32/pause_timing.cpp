// qel-pause-timing: how long the link's own 5 ms pause (platform::Pause) lasts, 1000 times
// without and 1000 times with the finer timer resolution the link holds while it runs. Under
// Wine both are close to 5 ms; on a Windows PC the first shows the system timer's tick (up to
// 15.6 ms, unless another program has asked for a finer one) and the second what the link gets;
// then 1000 more at the link thread's priority (one step below normal).
// One JSON line: per case the median, the 99th percentile and the largest, in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform.h"

namespace {

constexpr int kPauses = 1000;
constexpr unsigned kPauseMs = 5;  // the link's pause after every reply

struct Figures {
  double median_us;
  double p99_us;
  double max_us;
  bool whole;  // every pause ran to its end
};

Figures TimePauses() {
  namespace platform = qel::link::platform;
  std::atomic<std::uint32_t> never{0};
  std::vector<double> us;
  us.reserve(kPauses);
  bool whole = true;
  for (int i = 0; i < kPauses; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    whole = platform::Pause(never, kPauseMs) && whole;
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back(), whole};
}

}  // namespace

int main() {
  const Figures coarse = TimePauses();
  bool held = false;
  Figures fine{};
  {
    const qel::link::platform::FineTimerResolution resolution;
    held = resolution.Held();
    fine = TimePauses();
  }
  // And as the link thread runs them: one priority step below normal.
  Figures lowered{};
  {
    const qel::link::platform::FineTimerResolution resolution;
    (void)qel::link::platform::LowerOwnPriority();
    lowered = TimePauses();
  }
  std::printf(
      "{\"pause_ms\":%u,\"pauses\":%d,"
      "\"default_median_us\":%.0f,\"default_p99_us\":%.0f,\"default_max_us\":%.0f,"
      "\"fine_held\":%s,\"fine_median_us\":%.0f,\"fine_p99_us\":%.0f,\"fine_max_us\":%.0f,"
      "\"lowered_median_us\":%.0f,\"lowered_p99_us\":%.0f,\"lowered_max_us\":%.0f}\n",
      kPauseMs, kPauses, coarse.median_us, coarse.p99_us, coarse.max_us, held ? "true" : "false",
      fine.median_us, fine.p99_us, fine.max_us, lowered.median_us, lowered.p99_us, lowered.max_us);
  return coarse.whole && fine.whole && lowered.whole ? 0 : 1;
}
