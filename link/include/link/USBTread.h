// The link thread: the only code that touches the device. It searches for the device by its
// description, opens it, receives frames one byte at a time and writes the one pending
// request whenever the receive queue is empty or a frame has just been received.
//
// The window thread meets it only in the request slot (TxBuf, TxLen, TxRequest), the reply
// slot (RxBuf, RxReady) and DeviceOpen. Flags are 32-bit words, true written as all bits set;
// raising and lowering them are the hand-over points (release on write, acquire on read).
// Each slot has its own lock. No Qt: a standard thread with a stop request.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "d2xx/d2xx.h"
#include "link/frame.h"

namespace qel::link {

inline constexpr std::size_t kRxBufSize = 251;
inline constexpr std::size_t kTxBufSize = 254;
inline constexpr std::uint32_t kFlagTrue = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFlagFalse = 0;
inline constexpr const char* kDeviceDescription = "QEL USB Interface";

// Called on the link thread right after RxReady is raised (wakes the window thread's wait).
// May be empty.
using ReplyNotify = std::function<void()>;

class USBThread {
 public:
  // description: the device's description to open (the product's one by default).
  explicit USBThread(ReplyNotify notify, const char* description = kDeviceDescription);
  // Requests a stop and joins (see Stop).
  ~USBThread();
  USBThread(const USBThread&) = delete;
  USBThread& operator=(const USBThread&) = delete;

  // Starts the thread at one priority step below normal. Once only.
  void Start();
  bool Started() const { return thread_.joinable(); }
  // Asks the thread to end and joins it. Every wait honours the request (search, queue wait,
  // inside a frame); a request that is pending when Stop is called is not written, but one
  // already taken (TxRequest reads lowered) has been or will be written before the join
  // returns. Closes the device if it is open. Safe to call more than once.
  void Stop();

  // ---- Window-thread side ----
  // Places a request (1..kTxBufSize bytes; longer is cut, empty ignored): under the request
  // lock, TxLen and TxBuf are written and TxRequest raised last. It also lowers RxReady, so
  // that a reply flagged before this request is never taken for its answer.
  void PlaceRequest(std::span<const std::uint8_t> payload);
  bool TxRequestRaised() const { return TxRequest.load(std::memory_order_acquire) != 0; }
  bool RxReadyRaised() const { return RxReady.load(std::memory_order_acquire) != 0; }
  // If RxReady is raised: lowers it, copies RxBuf into out under the reply lock, returns true.
  bool TakeReply(std::array<std::uint8_t, kRxBufSize>& out);
  bool DeviceIsOpen() const { return DeviceOpen.load(std::memory_order_acquire) != 0; }

  // ---- The slots, named as the protocol documents them ----
  std::uint8_t RxBuf[kRxBufSize] = {};  // guarded by rxLock
  std::uint8_t TxBuf[kTxBufSize] = {};  // guarded by txLock
  std::atomic<std::uint32_t> RxReady{0};
  std::atomic<std::uint32_t> TxRequest{0};
  std::uint16_t TxLen = 0;  // guarded by txLock
  std::atomic<std::uint32_t> DeviceOpen{0};

 private:
  static constexpr int kQueueFailed = -1;
  static constexpr int kStopped = -2;
  static constexpr int kCheckError = -4;

  // Search, open, serve; back to the search after any receive failure; ends on a stop.
  void Execute(std::stop_token stop);
  // Takes the request (copy of TxLen/TxBuf, TxRequest lowered, one step under txLock), then
  // frames it and writes it in one FT_Write whose result is not examined.
  void SendPacket();
  // Receives one frame into decoder_: 0 good frame, -1 queue query failed, -4 check error
  // (also for a body too long for RxBuf); -2 when a stop was requested. Writes the pending
  // request whenever the receive queue is empty.
  int ReceivePacket(std::stop_token stop);
  // Sleeps up to ms, ending early on a stop request; false when a stop was requested.
  bool SleepFor(std::stop_token stop, unsigned ms);
  // DeviceOpen lowered, FT_Close, handle forgotten.
  void CloseDevice();

  const char* description_;
  std::mutex txLock;
  std::mutex rxLock;
  const ReplyNotify notify_;
  std::mutex sleepLock_;
  std::condition_variable_any sleepCv_;
  // Driver and frame state of this thread alone.
  FT_HANDLE handle_ = nullptr;
  DWORD deviceCount_ = 0;
  DWORD queueCount_ = 0;
  std::uint8_t readByte_ = 0;
  FrameDecoder decoder_;
  std::array<std::uint8_t, kMaxFrame> txFrame_{};
  // Last, so that it is joined before anything the thread uses is destroyed.
  std::jthread thread_;
};

}  // namespace qel::link
