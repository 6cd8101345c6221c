// What the benchmark's probes read their figures with: CPU clocks in microseconds, medians.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace qel::bench {

// CLOCK_PROCESS_CPUTIME_ID (every thread) or CLOCK_THREAD_CPUTIME_ID (the caller alone).
inline double CpuUs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

inline double ThreadCpuUs() {
  return CpuUs(CLOCK_THREAD_CPUTIME_ID);
}

// The upper median of a non-empty list.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace qel::bench
