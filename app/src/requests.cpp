/*
 * Builds the request bodies that TForm1 places on the link thread and tests the reply copies it
 * takes back, with the block and rounding arithmetic beside them. The functions keep no state, so
 * each result depends on its arguments alone.
 */
#include "app/requests.h"

#include <cmath>

namespace qel::app {

std::vector<std::uint8_t> WriteMemPayload(std::span<const std::uint8_t> image, std::int32_t addr,
                                          std::uint8_t n) {
  std::vector<std::uint8_t> p;
  p.reserve(std::size_t{n} + 4);
  p.push_back(0x02);
  // Whole units need n to be a multiple of 32: 64 gives 2.
  p.push_back(static_cast<std::uint8_t>(RoundHalfEven(n / 32.0)));
  p.push_back(static_cast<std::uint8_t>(addr & 0xFF));
  p.push_back(static_cast<std::uint8_t>((addr >> 8) & 0xFF));
  // The 64-bit index keeps addr + n from overflowing near the top of the int32 range.
  for (std::int64_t i = addr; i < std::int64_t{addr} + n; ++i) {
    const bool inside = i >= 0 && i < static_cast<std::int64_t>(image.size());
    p.push_back(inside ? image[static_cast<std::size_t>(i)] : std::uint8_t{0xFF});
  }
  return p;
}

std::array<std::uint8_t, 5> ReadCheckPayload(std::int32_t size) {
  // Sending the last address lets a full 65536-byte image fit two bytes, as FF FF.
  const std::int32_t end = size - 1;
  return {0x01, 0x01, static_cast<std::uint8_t>(end & 0xFF),
          static_cast<std::uint8_t>((end >> 8) & 0xFF), 0x00};
}

std::array<std::uint8_t, 7> WriteVersPayload(std::uint8_t major, std::uint8_t minor) {
  return {0x03, 0x03, 0xFD, 0x00, major, minor, 0x55};
}

bool ReadVersOk(const ReplyBody& reply) {
  return reply[0] == 0x00 && reply[1] == 0x02;
}
bool WriteMemOk(const ReplyBody& reply) {
  return reply[0] == 0x02;
}
bool ReadCheckOk(const ReplyBody& reply, std::uint8_t checkByte) {
  return reply[0] == 0x01 && reply[4] == checkByte;
}

bool ReadVersCarriesVersion(std::size_t bodyLength) {
  return bodyLength >= kVersionBodyLength;
}

int BlockCount(std::int32_t imageSize) {
  if (imageSize <= 0) return 0;
  // Rounds up, so one byte past a block boundary adds a block; widening first prevents overflow.
  return static_cast<int>((std::int64_t{imageSize} + kBlockSize - 1) / kBlockSize);
}

int RoundHalfEven(double value) {
  // nearbyint follows the current rounding mode, which is round-to-nearest-even by default;
  // spell it out so no caller's mode can change the window's position.
  const double fl = std::floor(value);
  const double diff = value - fl;
  double r;
  if (diff < 0.5) {
    r = fl;
  } else if (diff > 0.5) {
    r = fl + 1.0;
  } else {
    // A tie goes to the even neighbour: 2.5 gives 2, 389.5 gives 390.
    r = std::fmod(fl, 2.0) == 0.0 ? fl : fl + 1.0;
  }
  return static_cast<int>(r);
}

int CentreOffset(int screen, int window) {
  return RoundHalfEven(screen / 2.0 - window / 2.0);
}

}  // namespace qel::app
