// The link thread. Every driver call on the open device is made from this thread alone; the
// window thread meets it only in the request and reply slots.
#include "link/USBTread.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "link_trace.h"
#include "platform.h"

namespace qel::link {

namespace {

constexpr unsigned kSearchPollMs = 10;
constexpr unsigned kFailedWaitPauseMs = 5;
constexpr DWORD kReadTimeoutMs = 100;
constexpr DWORD kWriteTimeoutMs = 100;

bool Raised(const std::atomic<std::uint32_t>& flag) {
  return flag.load(std::memory_order_acquire) != kFlagFalse;
}

}  // namespace

USBThread::USBThread(ReplyNotify notify, const char* description, std::string serial)
    : description_(description), serial_(std::move(serial)), notify_(std::move(notify)) {
  auto trace = std::make_unique<LinkTrace>();
  if (trace->On()) trace_ = std::move(trace);
}

USBThread::~USBThread() {
  Stop();
}

void USBThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

void USBThread::Stop() {
  if (!thread_.joinable()) return;
  // The flag first (the pauses sleep on it, so setting it ends them), then a wake for each
  // other wait the thread may be in or about to enter; each wait is followed by a look at the
  // flag. No stop callbacks: removing one while another thread runs it waits on a semaphore,
  // and the Windows C++ runtime can lose that wake-up (seen as a join that never returned).
  platform::EndPauses(stopping_);
  d2xx::WakeDeviceChangeWaits();
  // seq_cst, as the handle's store: either this sees the open device, or the link thread sees
  // the flag before its first wait on it.
  if (const FT_HANDLE h = handle_.load(std::memory_order_seq_cst)) d2xx::WakeRxWait(h);
  thread_.join();
}

void USBThread::PlaceRequest(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  const std::size_t n = std::min(payload.size(), kTxBufSize);
  {
    sync::MutexLock lock(txLock);
    std::memcpy(TxBuf, payload.data(), n);
    TxLen = static_cast<std::uint16_t>(n);
    // Lowered before the request is raised: a reply to this request can only be flagged after.
    RxReady.store(kFlagFalse, std::memory_order_release);
    // seq_cst, as is the handle: here the flag is stored and then the handle read, the link
    // stores the handle and then reads the flag; so at least one side sees the other's store,
    // and either the wake below reaches the open device or the link finds the request itself.
    TxRequest.store(kFlagTrue, std::memory_order_seq_cst);
  }
  // A wake that comes while the link is not waiting is kept for its next wait, so the request
  // is written the moment the receive queue is quiet.
  if (const FT_HANDLE h = handle_.load(std::memory_order_seq_cst)) d2xx::WakeRxWait(h);
}

bool USBThread::TakeReply(std::array<std::uint8_t, kRxBufSize>& out, std::size_t* bodyLength) {
  sync::MutexLock lock(rxLock);
  if (RxReady.exchange(kFlagFalse, std::memory_order_acq_rel) == kFlagFalse) return false;
  std::memcpy(out.data(), RxBuf, kRxBufSize);
  if (bodyLength) *bodyLength = RxLen;
  return true;
}

bool USBThread::SleepFor(unsigned ms) {
  // Nothing but a stop request ends the pause early.
  (void)platform::Pause(stopping_, ms);
  return !Stopping();
}

void USBThread::CloseDevice(Received why) {
  DeviceOpen.store(kFlagFalse, std::memory_order_release);
  const FT_HANDLE h = handle_.exchange(nullptr, std::memory_order_seq_cst);
  (void)FT_Close(h);
  if (!trace_) return;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of string +.
  std::string reason;
  switch (why) {
    case Received::kStopped:
      reason = "stop";
      break;
    case Received::kQueueFailed:
      reason = "queue query failed (";
      reason += std::to_string(ReceiveCode(why));
      reason += "): ";
      reason += d2xx::StatusName(queueStatus_);
      break;
    case Received::kCheckError:
      reason = "check error (";
      reason += std::to_string(ReceiveCode(why));
      reason += ')';
      break;
    case Received::kGood:
      return;
  }
  trace_->Close(reason);
}

void USBThread::PublishReply() {
  sync::MutexLock lock(rxLock);
  std::memcpy(RxBuf, decoder_.Store().data(), kRxBufSize);
  RxLen = static_cast<std::uint16_t>(decoder_.Body().size());
}

bool USBThread::WaitForAnyDevice() {
  for (;;) {
    deviceCount_ = 0;
    (void)FT_ListDevices(&deviceCount_, nullptr, FT_LIST_NUMBER_ONLY);
    if (deviceCount_ >= 1) return true;
    // After the count: a stop's wake that the count took as seen is found here instead.
    if (Stopping()) return false;
    // Nothing attached: sleep until the bus changes instead of counting every 10 ms.
    d2xx::WaitForDeviceChange(kIdleWaitBoundMs);
    if (Stopping()) return false;
  }
}

void USBThread::Execute() {
  // Held until the thread ends, on every way out: without it a 5 ms pause lasts up to a
  // whole tick of the system timer (15.6 ms) on a Windows PC.
  const platform::FineTimerResolution fineTimer;
  (void)platform::LowerOwnPriority();  // the link works at any priority
  (void)platform::TightenOwnTimerSlack();
  DeviceOpen.store(kFlagFalse, std::memory_order_release);

  for (;;) {
    // Search. The pause comes first: after a failed open or a close the device may still be
    // attached (another description, held, a bad frame), and a freed device raises no change,
    // so the open is retried about every 10 ms for as long as anything is attached.
    if (!SleepFor(kSearchPollMs)) return;
    if (!WaitForAnyDevice()) return;

    // Open: another description or a held device sends us back to the search.
    FT_HANDLE h = nullptr;
    const FT_STATUS opened = d2xx::OpenBySerial(description_, serial_.c_str(), &h);
    if (opened != FT_OK) {
      DeviceOpen.store(kFlagFalse, std::memory_order_release);
      continue;
    }
    handle_.store(h, std::memory_order_seq_cst);
    DeviceOpen.store(kFlagTrue, std::memory_order_release);
    if (trace_) trace_->Open(description_);
    (void)FT_SetTimeouts(h, kReadTimeoutMs, kWriteTimeoutMs);
    (void)FT_ResetDevice(h);

    const Received why = Serve();
    CloseDevice(why);
    if (why == Received::kStopped) return;
  }
}

USBThread::Received USBThread::Serve() {
  // Stop wakes the wait for bytes on the handle it finds stored, as a request does.
  for (;;) {
    if (Stopping()) return Received::kStopped;
    const Received result = ReceivePacket();
    if (result != Received::kGood) return result;
    PublishReply();
    RxReady.store(kFlagTrue, std::memory_order_release);
    if (notify_) notify_();

    if (!SleepFor(kAfterFrameMs)) return Received::kStopped;
    if (Raised(TxRequest)) SendPacket();
  }
}

void USBThread::SendPacket() {
  std::array<std::uint8_t, kTxBufSize> request{};
  std::size_t len = 0;
  // The wake PlaceRequest left for this request would only end the next wait for bytes at once
  // (one more queue query, one more system call). Dropped before the take: a request placed
  // after the take wakes again.
  d2xx::DropRxWake(Handle());
  {
    // Copy and lower in one step: a request placed meanwhile is neither mixed in nor lost.
    sync::MutexLock lock(txLock);
    len = std::min<std::size_t>(TxLen, kTxBufSize);
    std::memcpy(request.data(), TxBuf, len);
    TxRequest.store(kFlagFalse, std::memory_order_release);
  }
  const EncodeResult frame =
      EncodeFrame(std::span<const std::uint8_t>(request.data(), len), txFrame_);
  if (!frame.ok()) return;  // an empty slot: nothing to put on the wire
  DWORD written = 0;
  // A failed write goes unnoticed: the request counts as done, the reply wait sees the rest.
  (void)FT_Write(Handle(), txFrame_.data(), static_cast<DWORD>(frame.size), &written);
  if (trace_) trace_->Written(std::span<const std::uint8_t>(txFrame_.data(), frame.size));
}

USBThread::Received USBThread::ReceivePacket() {
  const FT_HANDLE h = Handle();
  decoder_.Reset();
  const auto done = [this](Received r) {
    if (trace_) {
      trace_->RxDone(r == Received::kGood         ? "good"
                     : r == Received::kCheckError ? "check-error"
                                                  : "unfinished");
    }
    return r;
  };
  for (;;) {
    if (Stopping()) return done(Received::kStopped);
    queueCount_ = 0;
    queueStatus_ = FT_GetQueueStatus(h, &queueCount_);
    if (queueStatus_ != FT_OK) return done(Received::kQueueFailed);
    if (queueCount_ == 0) {
      // An idle line is the moment to write the pending request, even inside a frame.
      if (TxRequest.load(std::memory_order_seq_cst) != kFlagFalse) {
        SendPacket();
        // The write dropped the pending wake, which may have been a stop's: look again.
        if (Stopping()) return done(Received::kStopped);
      }
      // Ends on bytes, the device's departure, a placed request or a stop; the checks above
      // follow it. Should the wait itself fail, a short pause keeps this from spinning.
      if (d2xx::WaitForRx(h, kIdleWaitBoundMs) != FT_OK && !SleepFor(kFailedWaitPauseMs)) {
        return done(Received::kStopped);
      }
      continue;
    }
    DWORD got = 0;
    readByte_ = 0;
    (void)FT_Read(h, &readByte_, 1, &got);
    // The queue said a byte was there, but only a byte actually delivered is decoded.
    if (got != 1) continue;
    if (trace_) trace_->RxByte(readByte_);
    switch (decoder_.Feed(readByte_)) {
      case DecodeResult::kGood:
        return done(Received::kGood);
      case DecodeResult::kCheckError:
        return done(Received::kCheckError);
      case DecodeResult::kNone:
        break;
    }
  }
}

}  // namespace qel::link
