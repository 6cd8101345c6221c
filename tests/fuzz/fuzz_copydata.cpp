// libFuzzer target for a received WM_COPYDATA as the Windows transport unpacks it, then read
// as the loader reads a host's text. The sender is wParam's low 32 bits as a handle that names
// them back; the data is exactly the cbData bytes at lpData (empty when either is zero), never
// outside the block; the text stops within them.
//
// Input: 8 bytes wParam, 8 bytes dwData, 4 bytes cbData (little endian; taken modulo the
// block's size plus one, since the system hands over exactly cbData bytes), one flag byte
// (bit 0: no block at all, bit 1: lpData null), then the block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "host/reply.h"
#include "host/window_messages.h"

namespace {

QEL_HARNESS std::uint64_t Little(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" QEL_HARNESS int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qel::fuzz::Require;
  using namespace qel::host;
  constexpr std::size_t kHeader = 8 + 8 + 4 + 1;
  if (size < kHeader) return 0;
  const auto wParam = static_cast<std::uintptr_t>(Little(data, 8));
  const auto dwData = static_cast<std::uintptr_t>(Little(data + 8, 8));
  const std::span<const std::uint8_t> block_bytes(data + kHeader, size - kHeader);
  const auto cbData = static_cast<std::uint32_t>(Little(data + 16, 4) % (block_bytes.size() + 1));
  const std::uint8_t flags = data[20];

  if ((flags & 1) != 0) {
    Require(!UnpackCopyData(wParam, nullptr).has_value());
    return 0;
  }
  const CopyDataBlock block{
      dwData, cbData, (flags & 2) != 0 ? nullptr : static_cast<const void*>(block_bytes.data())};
  const auto in = UnpackCopyData(wParam, &block);
  Require(in.has_value());

  const auto bits = static_cast<std::uint32_t>(wParam);
  if (bits == 0) {
    Require(in->sender.empty());
  } else {
    Require(HwndBitsOf(in->sender) == bits);
  }
  Require(in->dwData == static_cast<std::uint32_t>(dwData));
  if (block.lpData == nullptr || cbData == 0) {
    Require(in->data.empty());
  } else {
    Require(in->data.data() == block_bytes.data() && in->data.size() == cbData);
  }

  // As the loader reads it: the text up to the first zero, within the data.
  const std::string text = TextOf(in->data);
  Require(text.size() <= in->data.size());
  Require(text.compare(0, text.size(), reinterpret_cast<const char*>(in->data.data()),
                       text.size()) == 0);
  (void)ParseVersionReply(text);
  return 0;
}
