// The FT_* calls: a handle table over the registered backends, and each handle's receive queue.
// Portable C++ only (it builds for Windows too); the platform lives in the backends.
#include "d2xx/d2xx.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "builtin.h"
#include "d2xx/backend.h"
#include "sync/thread_annotations.h"
#include "sync/wake.h"

namespace qel::d2xx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kDefaultTimeoutMs = 100;
// How often the search looks when a backend cannot tell of changes: a device that appears is
// still found within this.
constexpr auto kUnwatchedPoll = std::chrono::milliseconds(10);

// Bytes received from the port and not yet read.
class RxBuffer {
 public:
  std::size_t Size() const { return data_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  void Clear() {
    data_.clear();
    head_ = 0;
  }
  void Append(const std::vector<std::uint8_t>& bytes) {
    if (head_ == data_.size()) Clear();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }
  std::size_t Take(std::uint8_t* out, std::size_t n) {
    std::size_t k = std::min(n, Size());
    if (k > 0) std::memcpy(out, data_.data() + head_, k);
    head_ += k;
    if (head_ == data_.size()) Clear();
    return k;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
};

DWORD MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 1LL << 30));
}

// One open handle. Everything but `wake_` and the port's Interrupt belongs to the thread that
// uses the handle.
class Handle {
 public:
  explicit Handle(std::unique_ptr<Port> port) : port_(std::move(port)) {}

  void SetTimeouts(DWORD readMs, DWORD writeMs) {
    readMs_ = readMs;
    writeMs_ = writeMs;
  }

  FT_STATUS Purge() {
    rx_.Clear();
    if (gone_) return FT_IO_ERROR;
    if (port_->Purge() != FT_OK) gone_ = true;
    return gone_ ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS QueueStatus(DWORD* count) {
    if (rx_.Empty() && !gone_) Fill(0);
    // Bytes the device sent before it left are delivered first.
    if (rx_.Empty() && gone_) return FT_IO_ERROR;
    *count = static_cast<DWORD>(rx_.Size());
    return FT_OK;
  }

  FT_STATUS Read(std::uint8_t* buf, DWORD n, DWORD* got) {
    DWORD done = static_cast<DWORD>(rx_.Take(buf, n));
    // The link reads one byte the queue has just counted: served from the buffer, with no
    // clock read for a timeout that cannot come into play.
    const auto deadline =
        done < n ? Clock::now() + std::chrono::milliseconds(readMs_) : Clock::time_point{};
    bool first = true;
    while (done < n && !gone_) {
      DWORD left = MsLeft(deadline);
      if (left == 0 && !first) break;
      first = false;  // a zero timeout still takes what is there
      Fill(left);
      done += static_cast<DWORD>(rx_.Take(buf + done, n - done));
    }
    *got = done;
    return done == 0 && n > 0 && gone_ ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD* written) {
    if (gone_) return FT_IO_ERROR;
    return port_->Write(buf, n, writeMs_, written);
  }

  void WaitForRx(DWORD ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // While this runs a wake interrupts the port; before it, the wake is kept for it.
    const sync::WakeFlag::Sleeping sleeping(wake_);
    while (rx_.Empty() && !gone_) {
      if (wake_.Take()) break;
      DWORD left = MsLeft(deadline);
      if (left == 0) break;
      Fill(left);  // may end early (an interrupt): the loop looks again
    }
  }

  // No wait runs on the thread that calls this, so no port is interrupted for it. Taken, so a
  // dropped wake happens-before the caller's next steps: whatever the waker did before it (a
  // stop request) is seen by the caller's own checks.
  void DropWake() { (void)wake_.Take(); }

  // Only a running wait needs the port interrupted; otherwise the next wait finds the flag,
  // and the port's wake-up (a system call, and a wasted return of the next poll) is saved.
  void Wake() {
    if (wake_.Give() != sync::WakeFlag::kAwake) port_->Interrupt();
  }

 private:
  void Fill(DWORD ms) {
    scratch_.clear();
    FT_STATUS st = port_->Fill(&scratch_, ms);
    rx_.Append(scratch_);
    if (st != FT_OK) gone_ = true;
  }

  std::unique_ptr<Port> port_;
  RxBuffer rx_;
  std::vector<std::uint8_t> scratch_;
  bool gone_ = false;
  DWORD readMs_ = kDefaultTimeoutMs;
  DWORD writeMs_ = kDefaultTimeoutMs;
  sync::WakeFlag wake_;  // WakeRxWait's, taken by WaitForRx or DropRxWake
};

thread_local std::uint64_t seenGeneration = 0;

// Handles are numbers from a counter that never repeats, so a closed or made-up handle is
// found missing in the table instead of pointing at freed memory.
class Driver {
 public:
  Driver() {
    for (auto& b : BuiltinBackends()) backends_.push_back(std::move(b));
  }

  void Register(std::shared_ptr<Backend> backend) {
    sync::MutexLock lock(mu_);
    backends_.push_back(std::move(backend));
  }

  DWORD Count() {
    seenGeneration = Generation();
    DWORD n = 0;
    for (auto& b : Backends()) n += b->Count();
    return n;
  }

  std::vector<DeviceInfo> List() {
    std::vector<DeviceInfo> all;
    for (auto& b : Backends()) {
      std::vector<DeviceInfo> some = b->List();
      all.insert(all.end(), std::make_move_iterator(some.begin()),
                 std::make_move_iterator(some.end()));
    }
    return all;
  }

  FT_STATUS Open(std::string_view description, std::string_view serial, FT_HANDLE* handle) {
    seenGeneration = Generation();
    FT_STATUS result = FT_DEVICE_NOT_FOUND;
    for (auto& b : Backends()) {
      std::unique_ptr<Port> port;
      FT_STATUS st = b->Open(description, serial, &port);
      if (st == FT_OK && port) {
        sync::MutexLock lock(mu_);
        std::uintptr_t id = nextId_++;
        handles_.emplace(id, std::make_shared<Handle>(std::move(port)));
        *handle = reinterpret_cast<FT_HANDLE>(id);
        return FT_OK;
      }
      if (st != FT_DEVICE_NOT_FOUND) result = FT_DEVICE_NOT_OPENED;
    }
    return result;
  }

  // The handle stays alive while the caller holds the returned pointer, even if another thread
  // closes it meanwhile.
  std::shared_ptr<Handle> Find(FT_HANDLE handle) {
    sync::MutexLock lock(mu_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) return nullptr;
    return it->second;
  }

  bool Remove(FT_HANDLE handle) {
    std::shared_ptr<Handle> gone;  // released after the lock, so closing never runs under it
    sync::MutexLock lock(mu_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) return false;
    gone = std::move(it->second);
    handles_.erase(it);
    return true;
  }

  void Notify() {
    {
      sync::MutexLock lock(changeMu_);
      ++generation_;
    }
    changeCv_.NotifyAll();
  }

  void WaitForChange(DWORD ms) {
    bool allWatched = true;
    for (auto& b : Backends()) allWatched = b->WatchChanges() && allWatched;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    if (!allWatched) deadline = std::min(deadline, Clock::now() + kUnwatchedPoll);
    sync::MutexLock lock(changeMu_);
    while (generation_ == seenGeneration && changeCv_.WaitUntil(changeMu_, deadline)) {
    }
    seenGeneration = generation_;
  }

 private:
  std::uint64_t Generation() {
    sync::MutexLock lock(changeMu_);
    return generation_;
  }

  // A copy, so no lock is held while a backend works.
  std::vector<std::shared_ptr<Backend>> Backends() {
    sync::MutexLock lock(mu_);
    return backends_;
  }

  sync::Mutex mu_;
  std::vector<std::shared_ptr<Backend>> backends_ QEL_GUARDED_BY(mu_);
  std::uintptr_t nextId_ QEL_GUARDED_BY(mu_) = 1;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Handle>> handles_ QEL_GUARDED_BY(mu_);

  sync::Mutex changeMu_;
  sync::CondVar changeCv_;
  // Starts above every thread's "seen".
  std::uint64_t generation_ QEL_GUARDED_BY(changeMu_) = 1;
};

// Never destroyed: link threads may still call in while static objects are torn down at exit.
Driver& TheDriver() {
  static Driver* driver = new Driver;
  return *driver;
}

}  // namespace

void RegisterBackend(std::shared_ptr<Backend> backend) {
  if (backend) TheDriver().Register(std::move(backend));
}

void NotifyDeviceChange() {
  TheDriver().Notify();
}

FT_STATUS WaitForRx(FT_HANDLE h, DWORD ms) {
  auto handle = TheDriver().Find(h);
  if (!handle) return FT_INVALID_HANDLE;
  handle->WaitForRx(ms);
  return FT_OK;
}

void WakeRxWait(FT_HANDLE h) {
  if (auto handle = TheDriver().Find(h)) handle->Wake();
}

void DropRxWake(FT_HANDLE h) {
  if (auto handle = TheDriver().Find(h)) handle->DropWake();
}

void WaitForDeviceChange(DWORD ms) {
  TheDriver().WaitForChange(ms);
}

void WakeDeviceChangeWaits() {
  // Told as a change: every waiter then counts again, which costs one count.
  TheDriver().Notify();
}

FT_STATUS OpenBySerial(const char* description, const char* serial, FT_HANDLE* pHandle) {
  if (description == nullptr || serial == nullptr || pHandle == nullptr) {
    return FT_INVALID_PARAMETER;
  }
  *pHandle = nullptr;
  return TheDriver().Open(description, serial, pHandle);
}

std::vector<DeviceInfo> ListDeviceInfo() {
  return TheDriver().List();
}

const char* StatusName(FT_STATUS st) {
  // The driver library's own numbering, so a status from any backend has its name.
  static constexpr const char* kNames[] = {
      "FT_OK",
      "FT_INVALID_HANDLE",
      "FT_DEVICE_NOT_FOUND",
      "FT_DEVICE_NOT_OPENED",
      "FT_IO_ERROR",
      "FT_INSUFFICIENT_RESOURCES",
      "FT_INVALID_PARAMETER",
      "FT_INVALID_BAUD_RATE",
      "FT_DEVICE_NOT_OPENED_FOR_ERASE",
      "FT_DEVICE_NOT_OPENED_FOR_WRITE",
      "FT_FAILED_TO_WRITE_DEVICE",
      "FT_EEPROM_READ_FAILED",
      "FT_EEPROM_WRITE_FAILED",
      "FT_EEPROM_ERASE_FAILED",
      "FT_EEPROM_NOT_PRESENT",
      "FT_EEPROM_NOT_PROGRAMMED",
      "FT_INVALID_ARGS",
      "FT_NOT_SUPPORTED",
      "FT_OTHER_ERROR",
  };
  return st < std::size(kNames) ? kNames[st] : "FT_STATUS_UNKNOWN";
}

}  // namespace qel::d2xx

using qel::d2xx::TheDriver;

FT_STATUS FT_ListDevices(void* pArg1, void* /*pArg2*/, DWORD Flags) {
  if (Flags != FT_LIST_NUMBER_ONLY || pArg1 == nullptr) return FT_INVALID_PARAMETER;
  DWORD n = TheDriver().Count();
  std::memcpy(pArg1, &n, sizeof n);
  return FT_OK;
}

FT_STATUS FT_OpenEx(const void* pArg1, DWORD Flags, FT_HANDLE* pHandle) {
  if (Flags != FT_OPEN_BY_DESCRIPTION || pArg1 == nullptr || pHandle == nullptr) {
    return FT_INVALID_PARAMETER;
  }
  *pHandle = nullptr;
  return TheDriver().Open(static_cast<const char*>(pArg1), {}, pHandle);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout) {
  auto handle = TheDriver().Find(ftHandle);
  if (!handle) return FT_INVALID_HANDLE;
  handle->SetTimeouts(ReadTimeout, WriteTimeout);
  return FT_OK;
}

FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle) {
  auto handle = TheDriver().Find(ftHandle);
  if (!handle) return FT_INVALID_HANDLE;
  return handle->Purge();
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* lpdwAmountInRxQueue) {
  auto handle = TheDriver().Find(ftHandle);
  if (!handle) return FT_INVALID_HANDLE;
  if (lpdwAmountInRxQueue == nullptr) return FT_INVALID_PARAMETER;
  return handle->QueueStatus(lpdwAmountInRxQueue);
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead,
                  DWORD* lpdwBytesReturned) {
  auto handle = TheDriver().Find(ftHandle);
  if (!handle) return FT_INVALID_HANDLE;
  if (lpdwBytesReturned == nullptr || (lpBuffer == nullptr && dwBytesToRead > 0)) {
    return FT_INVALID_PARAMETER;
  }
  *lpdwBytesReturned = 0;
  return handle->Read(static_cast<std::uint8_t*>(lpBuffer), dwBytesToRead, lpdwBytesReturned);
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer, DWORD dwBytesToWrite,
                   DWORD* lpdwBytesWritten) {
  auto handle = TheDriver().Find(ftHandle);
  if (!handle) return FT_INVALID_HANDLE;
  if (lpdwBytesWritten == nullptr || (lpBuffer == nullptr && dwBytesToWrite > 0)) {
    return FT_INVALID_PARAMETER;
  }
  *lpdwBytesWritten = 0;
  return handle->Write(static_cast<const std::uint8_t*>(lpBuffer), dwBytesToWrite,
                       lpdwBytesWritten);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
  return TheDriver().Remove(ftHandle) ? FT_OK : FT_INVALID_HANDLE;
}
