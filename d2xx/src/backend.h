// The contract between the FT_* front (d2xx.cpp) and the backends behind it.
//
// The front owns the handle table and its mutex; it never holds that mutex while it calls into
// a backend or a port, so a slow open or read never stalls another thread's count. Backends
// guard their own shared state (device lists, library contexts) with a lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "d2xx/d2xx.h"

namespace qel::d2xx {

// One open device. Made by Backend::Open, owned by the front's handle table through a
// shared_ptr; destroyed (and so closed) when FT_Close has removed it from the table and no
// call on it is still running.
//
// Locking: none is held on entry. The front guarantees that a port is alive for the whole of
// each call; the caller guarantees one thread at a time per handle, so a port needs no lock of
// its own for its buffers and descriptors.
class Port {
 public:
  virtual ~Port() = default;

  // Called by FT_SetTimeouts. Bounds (ms) of each later Read and Write; 0 means "do not wait,
  // take what is there". Returns FT_OK.
  virtual FT_STATUS SetTimeouts(DWORD read_ms, DWORD write_ms) = 0;

  // Called by FT_ResetDevice. Drops every byte received and not yet read, in the read-ahead
  // buffer and below it. FT_OK, or FT_IO_ERROR once the device is gone.
  virtual FT_STATUS Purge() = 0;

  // Called by FT_GetQueueStatus, about every 5 ms by the link thread, so it must be cheap: no
  // system call while the read-ahead buffer holds bytes, else at most one non-waiting read into
  // it. FT_OK and *count = bytes waiting, or FT_IO_ERROR once the device is gone and the buffer
  // is empty (bytes the device sent before leaving are still delivered first).
  virtual FT_STATUS QueueStatus(DWORD* count) = 0;

  // Called by FT_Read. Fills up to n bytes, waiting at most the read timeout for more. FT_OK
  // with *got (maybe 0) on success or timeout; FT_IO_ERROR when the device is gone and nothing
  // was delivered.
  virtual FT_STATUS Read(std::uint8_t* buf, DWORD n, DWORD* got) = 0;

  // Called by FT_Write. Writes all n bytes within the write timeout. FT_OK only when all were
  // written; otherwise FT_IO_ERROR with *written = what did go out.
  virtual FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD* written) = 0;

  // Called by FT_WaitRx. Returns at once when bytes are buffered or the device is gone, else
  // waits up to ms for the first byte or the device's departure. Always FT_OK: the caller's
  // next QueueStatus tells which.
  virtual FT_STATUS WaitRx(DWORD ms) = 0;
};

// One kind of device (real chips, virtual sockets). A backend lives for the whole program run.
//
// Locking: both calls may come from any thread at the same time; the backend serialises
// access to its own state. No front lock is held on entry.
class Backend {
 public:
  virtual ~Backend() = default;

  // Called by FT_ListDevices, every 10 ms while a link thread searches: must be cheap. Returns
  // the number of attached devices of this kind, 0 when the kind is unavailable.
  virtual DWORD Count() = 0;

  // Called by FT_OpenEx. Opens a device whose description equals `description` exactly and
  // that is free. FT_OK and *port; FT_DEVICE_NOT_FOUND when no device of that description is
  // attached; FT_DEVICE_NOT_OPENED when one is attached but held, refused or not accessible.
  // Takes at most about 500 ms.
  virtual FT_STATUS Open(std::string_view description, std::unique_ptr<Port>* port) = 0;
};

std::unique_ptr<Backend> MakeVirtualBackend();
std::unique_ptr<Backend> MakeFtdiBackend();

// The read-ahead buffer both ports keep: bytes received from below and not yet read.
class RxBuffer {
 public:
  std::size_t Size() const { return data_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  void Clear() {
    data_.clear();
    head_ = 0;
  }
  void Append(const std::uint8_t* p, std::size_t n) {
    if (head_ == data_.size()) Clear();
    data_.insert(data_.end(), p, p + n);
  }
  // Moves up to n bytes into out; returns how many.
  std::size_t Take(std::uint8_t* out, std::size_t n) {
    std::size_t k = n < Size() ? n : Size();
    for (std::size_t i = 0; i < k; ++i) out[i] = data_[head_ + i];
    head_ += k;
    if (head_ == data_.size()) Clear();
    return k;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
};

}  // namespace qel::d2xx
