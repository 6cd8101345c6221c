// The device's firmware side, without sockets or threads: its own frame codec (the device
// must take request bodies of up to 255 bytes and, for the oversized fault, send longer ones)
// and the bootloader that turns one request payload into its effect and reply.
//
// The codec is deliberately independent of the loader's (link/frame.h): the simulator must be
// able to send frames the loader's codec would never build (bad checks, oversized bodies), and
// the interop test proves the two agree where they should.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/devsim.h"

namespace qel::sim {

// 0F 0F, each payload byte and then the check byte escaped (05 before 04, 05, 0F), 04.
// checkOffset is added to the correct check byte: nonzero makes a frame that fails its check.
std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> payload,
                                      std::uint8_t checkOffset = 0);

// The device's receiver, fed one byte at a time. Bodies hold a request payload of up to 254
// bytes plus its check byte; a longer body is reported bad (nothing stored past the store)
// and the reader hunts for the next preamble.
class FrameReader {
 public:
  static constexpr std::size_t kStore = 255;
  enum class Result { kNone, kGood, kBad };

  void Reset();
  Result Feed(std::uint8_t byte);
  // After a verdict: the body received (payload then check; for an overlong body, the part
  // that fit).
  std::span<const std::uint8_t> Body() const { return {store_.data(), count_}; }

 private:
  enum class State { kHunt, kBody };
  std::array<std::uint8_t, kStore> store_{};
  std::size_t count_ = 0;
  State state_ = State::kHunt;
  bool preambleSeen_ = false;
  bool escape_ = false;
};

// What one request did.
struct Outcome {
  std::string name;                                // as in Request::name
  std::optional<std::vector<std::uint8_t>> reply;  // reply payload, when one is due
  bool isBlock = false;                            // a block write (counted by unplugAfterBlocks)
  bool isReset = false;
};

// Memory of kMemorySize bytes erased to FF, a version stamp and a restart count. Requests must
// match their layout exactly; anything else is "unknown" and changes nothing. Block writes
// wrap at the end of the 16-bit address space, so nothing is ever written past the memory.
class Bootloader {
 public:
  Bootloader(std::uint8_t major, std::uint8_t minor);

  // Only writeReplyFirstByte, wrongCheck and replyToOpening shape a reply here; the other
  // faults are the transport's.
  Outcome Handle(std::span<const std::uint8_t> payload, const Faults& faults);

  const std::vector<std::uint8_t>& Memory() const { return memory_; }
  std::pair<std::uint8_t, std::uint8_t> Stamp() const { return {major_, minor_}; }
  void SetStamp(std::uint8_t major, std::uint8_t minor);
  int ResetCount() const { return resets_; }
  // -(memory[0] + ... + memory[end]) mod 256.
  std::uint8_t CheckOver(std::uint16_t end) const;

 private:
  std::vector<std::uint8_t> memory_;
  std::uint8_t major_;
  std::uint8_t minor_;
  int resets_ = 0;
};

}  // namespace qel::sim
