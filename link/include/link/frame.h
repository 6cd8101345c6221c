// Frame codec of the device link: a two-byte preamble, the payload with byte stuffing, an
// 8-bit check byte and an end byte. Pure functions and a byte-at-a-time decoder: no threads,
// no I/O, no toolkit, so it can be tested and fuzzed on its own.
//
//   0F 0F  payload (escaped)  check (escaped)  04
//
// A payload or check byte equal to 04, 05 or 0F goes out as 05 followed by the byte itself.
// The check byte makes payload plus check sum to 0 modulo 256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/protocol.h"

namespace qel::link {

inline constexpr std::uint8_t kPreamble = 0x0F;
inline constexpr std::uint8_t kEscape = 0x05;
inline constexpr std::uint8_t kEnd = 0x04;
inline constexpr std::size_t kMaxPayload = protocol::kRequestStore;
// 2 preamble + 2 x kMaxPayload escaped payload + 2 escaped check + 1 end.
inline constexpr std::size_t kMaxFrame = 2 + 2 * kMaxPayload + 2 + 1;
// A decoded body (payload plus check) must fit the reply slot.
inline constexpr std::size_t kBodyStore = protocol::kReplyStore;

// True for the bytes that must be escaped on the wire.
constexpr bool IsSpecial(std::uint8_t b) {
  return b == kPreamble || b == kEscape || b == kEnd;
}

// Two's complement of the 8-bit sum of the bytes: adding it makes the sum 0 modulo 256.
std::uint8_t CheckByte(std::span<const std::uint8_t> payload);

enum class EncodeStatus {
  kOk,
  kEmpty,    // payload of 0 bytes
  kTooLong,  // payload longer than kMaxPayload
};

struct EncodeResult {
  EncodeStatus status = EncodeStatus::kEmpty;
  std::size_t size = 0;  // frame bytes written into the caller's buffer; 0 unless kOk
  bool ok() const { return status == EncodeStatus::kOk; }
};

// Builds the frame for a payload of 1..kMaxPayload bytes into out. Any other length is
// refused and out is left untouched; a valid payload can never exceed kMaxFrame bytes.
EncodeResult EncodeFrame(std::span<const std::uint8_t> payload,
                         std::span<std::uint8_t, kMaxFrame> out);

enum class DecodeResult {
  kNone,        // frame not finished (or still hunting for a preamble)
  kGood,        // end byte seen, body sums to 0
  kCheckError,  // end byte seen and the sum is not 0, or the body outgrew the store
};

// Fed one received byte at a time. Bytes before a preamble are dropped; only two consecutive
// 0F bytes open a frame, after which a raw 0F is plain data. The body (unescaped payload
// followed by the check byte) lands in a store of its own that Reset clears to zeros, so the
// bytes after the body always read as zero.
//
// A body longer than kBodyStore bytes is reported as kCheckError as soon as its 252nd byte
// arrives (nothing is written past the store); the caller then resynchronises.
//
// After a verdict the body stays readable; the next Feed starts a fresh hunt (and clears the
// store), so an endless stream can be fed without calling Reset.
class FrameDecoder {
 public:
  FrameDecoder() = default;

  // Back to the hunt for a preamble with an all-zero store.
  void Reset();
  DecodeResult Feed(std::uint8_t byte);

  // The bytes stored so far (after kGood: payload then check byte).
  std::span<const std::uint8_t> Body() const { return {store_.data(), count_}; }
  // The whole store, zeros after the body.
  const std::array<std::uint8_t, kBodyStore>& Store() const { return store_; }

 private:
  enum class State : std::uint8_t { kHunt, kBody, kDone };

  std::array<std::uint8_t, kBodyStore> store_{};
  std::size_t count_ = 0;
  State state_ = State::kHunt;
  bool preambleSeen_ = false;  // one 0F seen while hunting
  bool escapePending_ = false;
};

}  // namespace qel::link
