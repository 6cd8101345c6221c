// libFuzzer target for the FTDI IN packets. Any transfer with any packet size must give
// exactly the bytes that are not the first two of their packet, in order, appended after what
// was there; a packet size of two or less gives nothing, and no size loops or reads outside.
//
// Input: two bytes of packet size (little endian; FFFF stands for the largest size_t), then
// the transfer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "d2xx/wire.h"
#include "fuzz_support.h"

extern "C" QEL_HARNESS int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qel::fuzz::Require;
  if (size < 2) return 0;
  const unsigned raw = data[0] | static_cast<unsigned>(data[1]) << 8;
  const std::size_t packet = raw == 0xFFFF ? SIZE_MAX : raw;
  const std::span<const std::uint8_t> transfer(data + 2, size - 2);

  // What was received before stays in front.
  std::vector<std::uint8_t> out = {0xA5, 0x5A};
  qel::d2xx::AppendFtdiInData(transfer, packet, &out);

  Require(out.size() >= 2 && out[0] == 0xA5 && out[1] == 0x5A);
  const std::uint8_t* got = out.data() + 2;
  const std::uint8_t* const end = out.data() + out.size();
  if (packet > qel::d2xx::kFtdiStatusBytes) {
    for (std::size_t i = 0; i < transfer.size(); ++i) {
      if (i % packet < qel::d2xx::kFtdiStatusBytes) continue;
      Require(got != end && *got == transfer[i]);
      ++got;
    }
  }
  Require(got == end);
  return 0;
}
