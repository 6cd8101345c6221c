// The FT_* calls: a handle table over the two backends.
#include "d2xx/d2xx.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "backend.h"

namespace qel::d2xx {
namespace {

// Handles are numbers from a counter that never repeats, so a closed or made-up handle is
// found missing in the table instead of pointing at freed memory.
class Driver {
 public:
  Driver() {
    // Virtual first: tests and the simulator must not wait on a USB scan.
    backends_[0] = MakeVirtualBackend();
    backends_[1] = MakeFtdiBackend();
  }

  DWORD Count() {
    DWORD n = 0;
    for (auto& b : backends_) n += b->Count();
    return n;
  }

  FT_STATUS Open(std::string_view description, FT_HANDLE* handle) {
    FT_STATUS result = FT_DEVICE_NOT_FOUND;
    for (auto& b : backends_) {
      std::unique_ptr<Port> port;
      FT_STATUS st = b->Open(description, &port);
      if (st == FT_OK && port) {
        std::lock_guard lock(mu_);
        std::uintptr_t id = next_id_++;
        ports_.emplace(id, std::shared_ptr<Port>(std::move(port)));
        *handle = reinterpret_cast<FT_HANDLE>(id);
        return FT_OK;
      }
      if (st != FT_DEVICE_NOT_FOUND) result = FT_DEVICE_NOT_OPENED;
    }
    return result;
  }

  // The port stays alive while the caller holds the returned pointer, even if another thread
  // closes the handle meanwhile.
  std::shared_ptr<Port> Find(FT_HANDLE handle) {
    std::lock_guard lock(mu_);
    auto it = ports_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == ports_.end()) return nullptr;
    return it->second;
  }

  bool Remove(FT_HANDLE handle) {
    std::shared_ptr<Port> port;  // released after the lock, so closing never runs under it
    std::lock_guard lock(mu_);
    auto it = ports_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == ports_.end()) return false;
    port = std::move(it->second);
    ports_.erase(it);
    return true;
  }

 private:
  std::unique_ptr<Backend> backends_[2];
  std::mutex mu_;
  std::uintptr_t next_id_ = 1;                                       // guarded by mu_
  std::unordered_map<std::uintptr_t, std::shared_ptr<Port>> ports_;  // guarded by mu_
};

// Never destroyed: link threads may still call in while static objects are torn down at exit.
Driver& TheDriver() {
  static Driver* driver = new Driver;
  return *driver;
}

}  // namespace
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
  return TheDriver().Open(static_cast<const char*>(pArg1), pHandle);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout) {
  auto port = TheDriver().Find(ftHandle);
  if (!port) return FT_INVALID_HANDLE;
  return port->SetTimeouts(ReadTimeout, WriteTimeout);
}

FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle) {
  auto port = TheDriver().Find(ftHandle);
  if (!port) return FT_INVALID_HANDLE;
  return port->Purge();
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* lpdwAmountInRxQueue) {
  auto port = TheDriver().Find(ftHandle);
  if (!port) return FT_INVALID_HANDLE;
  if (lpdwAmountInRxQueue == nullptr) return FT_INVALID_PARAMETER;
  return port->QueueStatus(lpdwAmountInRxQueue);
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead,
                  DWORD* lpdwBytesReturned) {
  auto port = TheDriver().Find(ftHandle);
  if (!port) return FT_INVALID_HANDLE;
  if (lpdwBytesReturned == nullptr || (lpBuffer == nullptr && dwBytesToRead > 0)) {
    return FT_INVALID_PARAMETER;
  }
  *lpdwBytesReturned = 0;
  return port->Read(static_cast<std::uint8_t*>(lpBuffer), dwBytesToRead, lpdwBytesReturned);
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer, DWORD dwBytesToWrite,
                   DWORD* lpdwBytesWritten) {
  auto port = TheDriver().Find(ftHandle);
  if (!port) return FT_INVALID_HANDLE;
  if (lpdwBytesWritten == nullptr || (lpBuffer == nullptr && dwBytesToWrite > 0)) {
    return FT_INVALID_PARAMETER;
  }
  *lpdwBytesWritten = 0;
  return port->Write(static_cast<const std::uint8_t*>(lpBuffer), dwBytesToWrite, lpdwBytesWritten);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
  return TheDriver().Remove(ftHandle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS FT_WaitRx(FT_HANDLE ftHandle, DWORD dwMilliseconds) {
  auto port = TheDriver().Find(ftHandle);
  if (!port) return FT_INVALID_HANDLE;
  return port->WaitRx(dwMilliseconds);
}
