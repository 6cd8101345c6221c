// The link thread: the only code that touches the device. It searches for the device by its
// description, opens it, receives frames one byte at a time and writes the one pending
// request whenever the receive queue is empty or a frame has just been received.
//
// It is the workflow's Link (link.h). The window thread meets it only in the request slot (TxBuf,
// TxLen, TxRequest), the reply slot (RxBuf, RxLen, RxReady) and DeviceOpen. Flags are 32-bit words,
// true written as all bits set; raising and lowering them are the hand-over points (release on
// write, acquire on read). Each slot has its own lock, and the slots are private: the window thread
// reaches them only through PlaceRequest and TakeReply. No Qt: a standard thread with a stop flag.
//
// QEL_LINK_TRACE=<file> appends a developer trace of opens, closes and frames (link_trace.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "d2xx/d2xx.h"
#include "link/frame.h"
#include "link/link.h"
#include "protocol/protocol.h"
#include "sync/thread_annotations.h"

namespace qel::link {

inline constexpr std::uint32_t kFlagTrue = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFlagFalse = 0;
inline constexpr const char* kDeviceDescription = protocol::kDeviceDescription;
// Bound of the waits for an empty receive queue and for an absent device. Only a net: bytes,
// the device's arrival or departure, a placed request and a stop each end these waits at once.
inline constexpr unsigned kIdleWaitBoundMs = 10000;

class LinkTrace;

// notify is called on the link thread right after RxReady is raised.
class USBThread final : public Link {
 public:
  // description: the device's description to open (the product's one by default); serial:
  // only the device with this serial (empty: the first free one).
  explicit USBThread(ReplyNotify notify, const char* description = kDeviceDescription,
                     std::string serial = {});
  // Requests a stop and joins (see Stop).
  ~USBThread() override;
  USBThread(const USBThread&) = delete;
  USBThread& operator=(const USBThread&) = delete;

  // Starts the thread at one priority step below normal. Once only.
  void Start() override;
  bool Started() const { return thread_.joinable(); }
  // Asks the thread to end and joins it. Every wait honours the request (search, queue wait,
  // inside a frame); a request that is pending when Stop is called is not written, but one
  // already taken (TxRequest reads lowered) has been or will be written before the join
  // returns. Closes the device if it is open. Safe to call more than once.
  void Stop() override;

  // ---- Window-thread side ----
  // Places a request (1..kTxBufSize bytes; longer is cut, empty ignored): under the request
  // lock, TxLen and TxBuf are written and TxRequest raised last. It also lowers RxReady, so
  // that a reply flagged before this request is never taken for its answer, and ends the
  // link's wait on a quiet line, so the request is written at once.
  void PlaceRequest(std::span<const std::uint8_t> payload) override QEL_EXCLUDES(txLock);
  bool TxRequestRaised() const override { return TxRequest.load(std::memory_order_acquire) != 0; }
  bool RxReadyRaised() const override { return RxReady.load(std::memory_order_acquire) != 0; }
  // If RxReady is raised: lowers it, copies RxBuf into out (and RxLen, the body's length with
  // its check byte, into *bodyLength) under the reply lock, returns true.
  bool TakeReply(std::array<std::uint8_t, kRxBufSize>& out, std::size_t* bodyLength) override
      QEL_EXCLUDES(rxLock);
  // The same, without the length.
  bool TakeReply(std::array<std::uint8_t, kRxBufSize>& out) { return TakeReply(out, nullptr); }
  bool DeviceIsOpen() const override { return DeviceOpen.load(std::memory_order_acquire) != 0; }

  // ---- The flags, named as the protocol documents them ----
  std::atomic<std::uint32_t> RxReady{0};
  std::atomic<std::uint32_t> TxRequest{0};
  std::atomic<std::uint32_t> DeviceOpen{0};

 private:
  // What one receive ended with. The documented integers (0, -1, -4) are ReceiveCode's.
  enum class Received { kGood, kQueueFailed, kCheckError, kStopped };
  static constexpr int ReceiveCode(Received r) {
    switch (r) {
      case Received::kGood:
        return 0;
      case Received::kQueueFailed:
        return -1;
      case Received::kCheckError:
        return -4;
      case Received::kStopped:
        break;
    }
    return -2;  // not a receive result at all: the thread is ending
  }

  // Search, open, serve; back to the search after any receive failure; ends on a stop.
  void Execute();
  // Takes the request (copy of TxLen/TxBuf, TxRequest lowered, one step under txLock), then
  // frames it and writes it in one FT_Write whose result is not examined.
  void SendPacket() QEL_EXCLUDES(txLock);
  // Receives one frame into decoder_, writing the pending request whenever the receive queue
  // is empty. A body too long for RxBuf is a check error.
  Received ReceivePacket();
  // Sleeps up to ms, ending early on a stop request; false when a stop was requested.
  bool SleepFor(unsigned ms);
  // Counts the attached devices, waiting for a change while there are none; false on a stop.
  bool WaitForAnyDevice();
  // Serves the open device until a receive fails or a stop is requested; says which.
  Received Serve();
  bool Stopping() const { return stopping_.load(std::memory_order_seq_cst) != 0; }
  // DeviceOpen lowered, FT_Close, handle forgotten; the trace says why.
  void CloseDevice(Received why);
  // The good body replaces the reply slot whole, zeros after it and its length included.
  void PublishReply() QEL_EXCLUDES(rxLock);

  // ---- The slots, named as the protocol documents them ----
  sync::Mutex rxLock;
  std::uint8_t RxBuf[kRxBufSize] QEL_GUARDED_BY(rxLock) = {};
  // The body's length: the zeros after it do not tell a zero check byte from the fill.
  std::uint16_t RxLen QEL_GUARDED_BY(rxLock) = 0;
  sync::Mutex txLock;
  std::uint8_t TxBuf[kTxBufSize] QEL_GUARDED_BY(txLock) = {};
  std::uint16_t TxLen QEL_GUARDED_BY(txLock) = 0;

  const char* description_;
  const std::string serial_;
  const ReplyNotify notify_;
  // Non-zero once Stop was called, set before it wakes the thread's waits; each wait is
  // followed by a look at it. Also the word the pauses sleep on, so setting it ends them.
  std::atomic<std::uint32_t> stopping_{0};
  // The open device's handle: written by the link thread alone, read by PlaceRequest to end
  // the link's wait for bytes (a handle closed meanwhile only makes that wake a no-op).
  std::atomic<FT_HANDLE> handle_{nullptr};
  FT_HANDLE Handle() const { return handle_.load(std::memory_order_relaxed); }  // link thread
  // Driver and frame state of this thread alone.
  FT_STATUS queueStatus_ = FT_OK;  // of the last queue query, for the trace
  DWORD deviceCount_ = 0;
  DWORD queueCount_ = 0;
  std::uint8_t readByte_ = 0;
  FrameDecoder decoder_;
  std::array<std::uint8_t, kMaxFrame> txFrame_{};
  // Null unless QEL_LINK_TRACE is set.
  std::unique_ptr<LinkTrace> trace_;
  // Last: the destructor joins it (Stop) before anything the thread uses is destroyed.
  std::thread thread_;
};

}  // namespace qel::link
