// What the window's workflow needs of the link to the device, and nothing more: start it,
// place a request, look at the request and reply flags, take the reply, see whether the device
// is open, stop. USBThread is the real one; tests put a scripted link in its place.
//
// Threading: every call comes from the window thread. The link calls its ReplyNotify (from
// any thread) right after it has raised the reply flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "protocol/protocol.h"

namespace qel::link {

inline constexpr std::size_t kRxBufSize = protocol::kReplyStore;
inline constexpr std::size_t kTxBufSize = protocol::kRequestStore;

// After each good frame the link pauses this long before it writes a pending request.
inline constexpr unsigned kAfterFrameMs = 5;

// Called right after a reply has been flagged (wakes the window thread's wait). May be empty.
using ReplyNotify = std::function<void()>;

class Link {
 public:
  virtual ~Link() = default;

  // Starts serving the device. Once only.
  virtual void Start() = 0;
  // Ends the link and waits for it. A request that is pending (not yet taken) is not written;
  // one already taken has been written when this returns. Safe to call more than once.
  virtual void Stop() = 0;

  // Places the one pending request (1..kTxBufSize bytes; longer is cut, empty ignored),
  // replacing any that was not yet taken, and lowers the reply flag: a reply flagged before
  // this request is never taken for its answer.
  virtual void PlaceRequest(std::span<const std::uint8_t> payload) = 0;
  // The request is placed and not yet taken by the link.
  virtual bool TxRequestRaised() const = 0;
  // A reply has come and has not yet been taken.
  virtual bool RxReadyRaised() const = 0;
  // If a reply is flagged: lowers the flag, copies the reply's body (zeros after it) into out
  // and its length (check byte included) into *bodyLength, returns true.
  virtual bool TakeReply(std::array<std::uint8_t, kRxBufSize>& out, std::size_t* bodyLength) = 0;
  virtual bool DeviceIsOpen() const = 0;
};

// Makes a link that calls notify on every reply.
using LinkFactory = std::function<std::unique_ptr<Link>(ReplyNotify notify)>;

}  // namespace qel::link
