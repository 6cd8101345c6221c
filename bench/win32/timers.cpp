// qel-wine-timers.exe: what the platform's timers do where the Windows build runs (under Wine
// for the benchmark): GetTickCount's step (median and largest of 200), and how late Sleep(5), a 5
// ms message wait and a 5 ms condition wait end. One JSON line of medians.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace {

constexpr int kSamples = 100;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds a 5 ms wait ends after 5 ms, median of kSamples.
double Late(const std::function<void()>& wait) {
  std::vector<double> late;
  for (int i = 0; i < kSamples; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    wait();
    const auto us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    late.push_back(us - 5000.0);
  }
  return Median(late);
}

}  // namespace

int main() {
  std::vector<double> steps;
  DWORD last = GetTickCount();
  while (steps.size() < 200) {
    const DWORD now = GetTickCount();
    if (now != last) {
      steps.push_back(static_cast<double>(now - last));
      last = now;
    }
  }
  const double sleep5 = Late([] { Sleep(5); });
  const double msgwait5 = Late([] { MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0); });
  std::mutex mu;
  std::condition_variable cv;
  const double cvwait5 = Late([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(5));
  });
  std::printf(
      "{\"tick_step_ms\":%.0f,\"tick_step_max_ms\":%.0f,\"sleep5_late_us\":%.0f,\"msgwait5_late_"
      "us\":%.0f,"
      "\"cvwait5_late_us\":%.0f,\"samples\":%d}\n",
      Median(steps), *std::max_element(steps.begin(), steps.end()), sleep5, msgwait5, cvwait5,
      kSamples);
  return 0;
}
