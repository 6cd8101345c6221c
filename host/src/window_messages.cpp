#include "host/window_messages.h"

#include <cstdio>

namespace qel::host {

Handle HandleOf(std::uint32_t hwnd) {
  if (hwnd == 0) return {};
  char text[9];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(hwnd));
  return text;
}

std::optional<std::uint32_t> HwndBitsOf(const Handle& handle) {
  if (handle.size() != 8) return std::nullopt;
  std::uint32_t bits = 0;
  for (char c : handle) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    bits = (bits << 4) | digit;
  }
  if (bits == 0) return std::nullopt;
  return bits;
}

std::optional<ReceivedCopyData> UnpackCopyData(std::uintptr_t wParam, const CopyDataBlock* block) {
  if (block == nullptr) return std::nullopt;
  ReceivedCopyData in;
  in.sender = HandleOf(static_cast<std::uint32_t>(wParam));
  in.dwData = static_cast<std::uint32_t>(block->dwData);
  if (block->lpData != nullptr && block->cbData > 0) {
    in.data = {static_cast<const std::uint8_t*>(block->lpData), block->cbData};
  }
  return in;
}

}  // namespace qel::host
