#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform.h"

namespace qel::link::platform {

namespace {

// One lock and condition for every link thread's pauses: a stop is rare, and it wakes all of
// them to look at their own word. Never destroyed: a link thread may still pause at exit.
std::mutex& PauseLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::condition_variable& PauseEnded() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

}  // namespace

bool LowerOwnPriority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

// Windows has no per-thread timer slack.
bool TightenOwnTimerSlack() {
  return false;
}

bool Pause(std::atomic<std::uint32_t>& ended, unsigned ms) {
  std::unique_lock lock(PauseLock());
  return !PauseEnded().wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return ended.load(std::memory_order_acquire) != 0; });
}

void EndPauses(std::atomic<std::uint32_t>& ended) {
  {
    // Under the lock, so that a pause between its look at the word and its sleep cannot miss it.
    std::lock_guard lock(PauseLock());
    ended.store(1, std::memory_order_seq_cst);
  }
  PauseEnded().notify_all();
}

}  // namespace qel::link::platform
