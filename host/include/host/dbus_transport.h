// The host messages on the D-Bus session bus (docs/host-messages.md has the contract).
//
// One bus connection sends and receives, so Self() is the handle hosts reply to. Incoming
// calls are taken off the window thread (by the bus connection's own thread and a worker
// thread of ours) and handed to the window thread through the poster; a WM_COPYDATA call
// is answered once its handler has returned. While the window thread waits in
// SendCopyData it runs nothing but incoming WM_COPYDATA handlers, so a host that calls back
// from inside its handler is served and neither side hangs.
//
// Needs a QCoreApplication. All methods on the window thread.
#pragma once

#include <memory>

#include "host/bus_messages.h"
#include "host/transport.h"

namespace qel::host {

class DBusTransport : public Transport {
 public:
  // poster: the window toolkit's Post.
  explicit DBusTransport(Poster poster);
  ~DBusTransport() override;
  DBusTransport(const DBusTransport&) = delete;
  DBusTransport& operator=(const DBusTransport&) = delete;

  // Connects to the session bus and exports /org/qel/WindowMessages1 with interface
  // org.qel.WindowMessages1. False (and a transport that reaches nobody) when there is no session
  // bus.
  bool RegMsg() override;
  Handle Self() const override;
  void SetEvents(Events events) override;
  void Broadcast() override;
  SendStatus SendCopyData(const Handle& to, std::uint32_t dwData,
                          std::span<const std::uint8_t> data,
                          std::chrono::milliseconds bound) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::host
