// What the D-Bus tests share: a window-thread poster, a bounded pump, and a loader-side
// transport that records everything it receives.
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

// The loader's side of the bus: a DBusTransport whose handlers record what arrives, and
// whether it arrived while one of our own sends was waiting.
struct Loader {
  Loader() : transport(QtPost) {
    transport.SetEvents({
        [this](const Handle& sender, const std::string& wParam, std::int32_t lParam) {
          answers.push_back({sender, wParam, lParam});
        },
        [this](const Handle& sender, std::uint32_t dwData, std::span<const std::uint8_t> data) {
          copies.push_back({sender, dwData, std::string(data.begin(), data.end()), sending});
        },
    });
  }
  SendStatus Send(const Handle& to, std::string_view text,
                  std::chrono::milliseconds bound = std::chrono::milliseconds{5000}) {
    sending = true;
    const auto status = transport.SendCopyData(to, 0, Bytes(text), bound);
    sending = false;
    return status;
  }
  struct Answer {
    Handle sender;
    std::string wParam;
    std::int32_t lParam;
  };
  struct Copy {
    Handle sender;
    std::uint32_t dwData;
    std::string text;
    bool duringSend;
  };
  DBusTransport transport;
  bool sending = false;
  std::vector<Answer> answers;
  std::vector<Copy> copies;
};

}  // namespace qel::host::test_support
