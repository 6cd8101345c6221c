// What the Windows transport reads out of a window message, as pure functions built on every
// platform: a window handle's text and the data block of a received WM_COPYDATA. The transport
// calls these on the real message; the tests and the fuzzer call them on blocks of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "host/transport.h"

namespace qel::host {

// The handle text of a window handle's 32 bits; empty for 0.
Handle HandleOf(std::uint32_t hwnd);
// The 32 bits a handle text stands for: nullopt unless it is exactly 8 hexadecimal digits
// (either case) of a non-zero value.
std::optional<std::uint32_t> HwndBitsOf(const Handle& handle);

// The fields of the COPYDATASTRUCT a WM_COPYDATA's lParam points to.
struct CopyDataBlock {
  std::uintptr_t dwData = 0;
  std::uint32_t cbData = 0;
  const void* lpData = nullptr;
};

struct ReceivedCopyData {
  Handle sender;             // wParam's low 32 bits as a handle: what the sender claims
  std::uint32_t dwData = 0;  // its low 32 bits
  // cbData bytes at lpData (the system has copied exactly that many into our process); empty
  // when either is zero.
  std::span<const std::uint8_t> data;
};

// A WM_COPYDATA as the window procedure received it; nullopt when lParam carries no block.
std::optional<ReceivedCopyData> UnpackCopyData(std::uintptr_t wParam, const CopyDataBlock* block);

}  // namespace qel::host
