// The bootloader's requests and the tests that decide whether a reply is a success, as plain
// functions: no window, no thread. Replies are the body of the last good frame, check byte
// last, zeros after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "protocol/protocol.h"

namespace qel::app {

// A copy of the link thread's reply slot (its length is kept beside it).
using ReplyBody = std::array<std::uint8_t, protocol::kReplyStore>;

inline constexpr std::array<std::uint8_t, 3> kOpeningPayload{0x55, 0xAA, 0x55};
inline constexpr std::array<std::uint8_t, 2> kReadVersPayload{0x00, 0x02};
inline constexpr std::array<std::uint8_t, 2> kResetPayload{0x00, 0x00};

// The image's block, as a request's length byte.
static_assert(firmware::kBlockSize <= 0xFF);
inline constexpr auto kBlockSize = static_cast<std::uint8_t>(firmware::kBlockSize);
inline constexpr int kWriteAttempts = 4;
inline constexpr unsigned kReplyWaitMs = 1000;

// 0x02, units of 32 bytes, address low, address high, then n image bytes from addr. Bytes
// past the end of the image are sent as 0xFF (erased flash), so a short last block never
// reads outside the image.
std::vector<std::uint8_t> WriteMemPayload(std::span<const std::uint8_t> image, std::int32_t addr,
                                          std::uint8_t n);
// 0x01 0x01, (size - 1) low, (size - 1) high, 0x00.
std::array<std::uint8_t, 5> ReadCheckPayload(std::int32_t size);
// 0x03 0x03 0xFD 0x00 major minor 0x55.
std::array<std::uint8_t, 7> WriteVersPayload(std::uint8_t major, std::uint8_t minor);

bool ReadVersOk(const ReplyBody& reply);
bool WriteMemOk(const ReplyBody& reply);
bool ReadCheckOk(const ReplyBody& reply, std::uint8_t checkByte);
// A version reply's body up to its version: 00 02 x x major minor, then the check byte.
inline constexpr std::size_t kVersionBodyLength = 7;
// Whether a version reply whose body (check byte included) was bodyLength bytes long carried
// the version bytes 4 and 5, so that they are the device's and not its check byte or the
// slot's zero fill.
bool ReadVersCarriesVersion(std::size_t bodyLength);

// Two decimal numbers joined by ".", no leading zeros: (2, 10) -> "2.10".
using protocol::VersionText;

// Number of kBlockSize blocks that hold image bytes.
int BlockCount(std::int32_t imageSize);

// Rounds to the nearest integer, halves to the even neighbour.
int RoundHalfEven(double value);
// Offset that centres a window of `window` pixels on a screen of `screen` pixels.
int CentreOffset(int screen, int window);

// Milliseconds elapsed between two readings of the 32-bit tick counter; the counter's wrap
// neither ends nor stretches a wait.
inline std::uint32_t TicksSince(std::uint32_t start, std::uint32_t now) {
  return now - start;
}

}  // namespace qel::app
