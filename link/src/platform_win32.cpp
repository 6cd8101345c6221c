#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform.h"
#include "sync/wake.h"

namespace qel::link::platform {

namespace {

// Windows 10 1803 and later; older systems refuse the flag and the pause falls back to a timed
// wait at the resolution FineTimerResolution asks for.
constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

// A thread's own wake-up event and timer, made at its first pause and closed when it ends.
struct PauseTools {
  sync::Event woken;
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  PauseTools() = default;
  ~PauseTools() {
    if (timer != nullptr) CloseHandle(timer);
  }
  PauseTools(const PauseTools&) = delete;
  PauseTools& operator=(const PauseTools&) = delete;
};

PauseTools& OwnTools() {
  thread_local PauseTools tools;
  return tools;
}

// The pauses running now, each with the word it sleeps on and its thread's event, so that
// EndPauses wakes exactly those on its word. Never destroyed: a link thread may pause at exit.
struct Sleeper {
  const std::atomic<std::uint32_t>* word;
  sync::Event* woken;
};

std::mutex& SleepersLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<Sleeper>& Sleepers() {
  static auto* all = new std::vector<Sleeper>;
  return *all;
}

// Sleeps on the high-resolution timer, or on a timed wait where there is none; ends early only
// when the word is set (the event may carry an older wake meant for another word).
void SleepUnlessEnded(const PauseTools& tools, const std::atomic<std::uint32_t>& ended,
                      unsigned ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns units
  const bool timed =
      tools.timer != nullptr && SetWaitableTimer(tools.timer, &due, 0, nullptr, nullptr, FALSE);
  for (;;) {
    DWORD r = WAIT_FAILED;
    if (timed) {
      const HANDLE both[2] = {tools.woken.native(), tools.timer};
      r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    } else {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      r = WaitForSingleObject(tools.woken.native(), static_cast<DWORD>(left.count()));
    }
    if (r == WAIT_OBJECT_0 && ended.load(std::memory_order_acquire) == 0) continue;
    if (r == WAIT_FAILED) {
      // A wait the system refuses: a plain sleep to the deadline, which a stop cannot cut.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() > 0) Sleep(static_cast<DWORD>(left.count()));
    }
    if (timed) (void)CancelWaitableTimer(tools.timer);
    return;
  }
}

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

bool PausesOnPreciseTimer() {
  return OwnTools().timer != nullptr;
}

bool Pause(std::atomic<std::uint32_t>& ended, unsigned ms) {
  PauseTools& tools = OwnTools();
  if (!tools.woken.ok()) {
    // No event to be woken by: the pause cannot be cut short, so it is at most a millisecond.
    if (ended.load(std::memory_order_acquire) == 0) Sleep(std::min(ms, 1U));
    return ended.load(std::memory_order_acquire) == 0;
  }
  {
    // Under the lock EndPauses stores the word in: either the word is seen set here, or the
    // store comes later and sets this thread's event.
    std::lock_guard lock(SleepersLock());
    if (ended.load(std::memory_order_acquire) != 0) return false;
    Sleepers().push_back({&ended, &tools.woken});
  }
  SleepUnlessEnded(tools, ended, ms);
  {
    std::lock_guard lock(SleepersLock());
    auto& all = Sleepers();
    all.erase(std::find_if(all.begin(), all.end(),
                           [&](const Sleeper& s) { return s.woken == &tools.woken; }));
  }
  return ended.load(std::memory_order_acquire) == 0;
}

void EndPauses(std::atomic<std::uint32_t>& ended) {
  std::lock_guard lock(SleepersLock());
  ended.store(1, std::memory_order_seq_cst);
  for (const Sleeper& s : Sleepers()) {
    if (s.word == &ended) s.woken->Signal();
  }
}

}  // namespace qel::link::platform
