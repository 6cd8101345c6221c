// Small helpers shared by the D-Bus tests: a window-thread poster and a bounded pump.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qel::host::test_support {

inline void QtPost(std::function<void()> fn) {
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// Runs the window thread's loop until cond holds; false after `bound` (only catches a hang).
inline bool PumpUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds bound = std::chrono::milliseconds{5000}) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qel::host::test_support
