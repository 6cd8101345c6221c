#include <windows.h>

#include "sync/wake.h"

namespace qel::sync {

// Auto-reset: the wait that ends on it resets it, so several signals before a wait are one.
Event::Event() : native_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Event::~Event() {
  if (native_ != nullptr) CloseHandle(native_);
}

bool Event::ok() const {
  return native_ != nullptr;
}

void Event::Signal() {
  SetEvent(native_);
}

bool Event::Take() {
  return WaitForSingleObject(native_, 0) == WAIT_OBJECT_0;
}

bool Event::Wait(unsigned ms) {
  // INFINITE is one more than the longest bound a caller may mean.
  return WaitForSingleObject(native_, ms < INFINITE ? ms : INFINITE - 1) == WAIT_OBJECT_0;
}

}  // namespace qel::sync
