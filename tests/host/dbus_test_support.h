// What the D-Bus tests share: a window-thread poster, a bounded pump, and a loader-side
// D-Bus transport that records everything it receives.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/dbus_transport.h"
#include "support/loader_recorder.h"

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

using support::TextBytes;
inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return TextBytes(s);
}

// The loader's side of the bus, posting to this thread's loop.
struct Loader : support::LoaderRecorder<DBusTransport> {
  Loader() : LoaderRecorder(QtPost) {}
};

}  // namespace qel::host::test_support
