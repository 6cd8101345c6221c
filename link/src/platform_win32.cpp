#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <algorithm>
#include <chrono>

#include "platform.h"

namespace qel::link::platform {

namespace {

// The longest plain sleep of a pause: a stop is seen within this.
constexpr long long kSliceMs = 10;

// Windows 11 lets a process whose window is hidden or minimised keep its timer resolution only
// when it says so; older systems have no such call, hence the look-up.
void KeepResolutionWhenHidden() {
  using SetInfoFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetInfoFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetProcessInformation")));
  if (set == nullptr) return;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  state.StateMask = 0;  // never ignore our request
  (void)set(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

}  // namespace

// The period is the whole system's timer on Windows 7 to 10 1909 and the process's own after;
// either way it is asked for only while a link runs and given back on every way out.
FineTimerResolution::FineTimerResolution() : held_(timeBeginPeriod(1) == TIMERR_NOERROR) {
  if (held_) KeepResolutionWhenHidden();
}

FineTimerResolution::~FineTimerResolution() {
  if (held_) (void)timeEndPeriod(1);
}

bool LowerOwnPriority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

// Windows has no per-thread timer slack.
bool TightenOwnTimerSlack() {
  return false;
}

// Plain sleeps to the deadline, in slices, the word looked at between them. Under Wine a wait
// on an event or a timer is a call to the wine server and ends late while the server is busy
// with the window (in a load a 5 ms pause lasted 5.9 ms, median); a sleep stays in the process
// (5.1 ms). On a PC, at the 1 ms resolution the link holds, a sleep ends within about a
// millisecond after its deadline.
bool Pause(std::atomic<std::uint32_t>& ended, unsigned ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (ended.load(std::memory_order_acquire) == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    Sleep(static_cast<DWORD>(std::min(left, kSliceMs)));
  }
  return false;
}

// The running pause sees it at the end of its slice.
void EndPauses(std::atomic<std::uint32_t>& ended) {
  ended.store(1, std::memory_order_seq_cst);
}

}  // namespace qel::link::platform
