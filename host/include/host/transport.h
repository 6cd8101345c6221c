// What carries the loader's host messages: the broadcast "WM_QEL_Request", the answer
// "WM_QEL_Answer" and the WM_COPYDATA text messages. D-Bus on the session bus here
// (host/dbus_transport.h); an in-memory fake for headless tests (host/fake_transport.h).
// The sender check, the cbData bound and the reply parsing live above this, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qel::host {

// A party's window handle: its unique bus name (":1.42"). Empty is the zero handle.
using Handle = std::string;

inline constexpr const char* kRequestMessage = "WM_QEL_Request";
inline constexpr const char* kAnswerMessage = "WM_QEL_Answer";
inline constexpr const char* kCopyDataMessage = "WM_COPYDATA";

// Queues a function to run on the window thread (the toolkit's Post). Thread-safe.
using Poster = std::function<void(std::function<void()>)>;

enum class SendStatus {
  Delivered,   // the receiver has handled the message
  NoReceiver,  // zero handle, no bus, or nobody at that handle
  TimedOut,    // the bound passed before the receiver had handled it
};

struct Events {
  // "WM_QEL_Answer" arrived. sender: as the bus reports it (trusted); wParam, lParam: as the
  // sender claims them (not trusted).
  std::function<void(const Handle& sender, const std::string& wParam, std::int32_t lParam)> answer;
  // WM_COPYDATA arrived. sender as the bus reports it; the data as sent (cbData = size).
  // The sender's call returns once this handler has returned.
  std::function<void(const Handle& sender, std::uint32_t dwData,
                     std::span<const std::uint8_t> data)>
      copyData;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Connects and registers the two messages. False when there is no bus: the loader still
  // runs, its broadcast reaches nobody and its sends have no receiver.
  virtual bool RegMsg() = 0;
  // Our own handle (empty without a bus).
  virtual Handle Self() const = 0;
  // Installs the handlers. Incoming messages are delivered on the window thread, through
  // its message pump (as posted messages), never from inside another handler except
  // copyData during SendCopyData's wait (see there).
  virtual void SetEvents(Events events) = 0;
  // Posts "WM_QEL_Request"(wParam = Self(), lParam = 0) to every application; does not wait.
  virtual void Broadcast() = 0;
  // Sends WM_COPYDATA(wParam = Self(), dwData, data) to `to` and waits until the receiver
  // has handled it, at most `bound`. During the wait no timer, button or other handler of
  // the loader runs; a WM_COPYDATA that arrives meanwhile is handled (copyData runs), as
  // the platform's blocking send does.
  virtual SendStatus SendCopyData(const Handle& to, std::uint32_t dwData,
                                  std::span<const std::uint8_t> data,
                                  std::chrono::milliseconds bound) = 0;
};

}  // namespace qel::host
