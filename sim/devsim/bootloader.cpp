/*
 * Wraps payloads in checked frames, finds such frames in a byte stream, and answers the requests
 * they carry from a simulated memory and version stamp. FrameReader keeps its state between calls,
 * so a frame may arrive split over several reads. Bootloader::Handle works on a bare payload,
 * without preamble, escapes or check byte. Nothing here takes a lock, so callers must serialise
 * access.
 */
#include "sim/bootloader.h"

namespace qel::sim {
namespace {

constexpr std::uint8_t kPreamble = 0x0F;
constexpr std::uint8_t kEscape = 0x05;
constexpr std::uint8_t kEnd = 0x04;

// The byte that brings the sum to a multiple of 256: 0x05 gives 0xFB, and 0x00 gives 0x00.
std::uint8_t Negated(unsigned sum) {
  return static_cast<std::uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

}  // namespace

// The sum runs over the payload before escaping. Payload 01 04 sums to 05, so the frame is 0F 0F
// 01 05 04 FB 04. A checkOffset other than 0 makes the frame fail the reader's check.
std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> payload,
                                      std::uint8_t checkOffset) {
  std::vector<std::uint8_t> out{kPreamble, kPreamble};
  auto put = [&out](std::uint8_t b) {
    if (b == kPreamble || b == kEscape || b == kEnd) out.push_back(kEscape);
    out.push_back(b);
  };
  unsigned sum = 0;
  for (std::uint8_t b : payload) {
    sum += b;
    put(b);
  }
  // The check byte is escaped as well: a check of 04 sent bare would end the frame early.
  put(static_cast<std::uint8_t>(Negated(sum) + checkOffset));
  out.push_back(kEnd);
  return out;
}

void FrameReader::Reset() {
  *this = FrameReader{};
}

FrameReader::Result FrameReader::Feed(std::uint8_t byte) {
  if (state_ == State::kHunt) {
    if (byte != kPreamble) {
      // The two preamble bytes must be adjacent, so any other byte starts the search over.
      preambleSeen_ = false;
    } else if (!preambleSeen_) {
      preambleSeen_ = true;
    } else {
      state_ = State::kBody;
      preambleSeen_ = false;
      escape_ = false;
      count_ = 0;
      store_.fill(0);
    }
    return Result::kNone;
  }
  // The byte after an escape is stored as it is, even when it is 04 or 05.
  if (!escape_ && byte == kEscape) {
    escape_ = true;
    return Result::kNone;
  }
  if (!escape_ && byte == kEnd) {
    state_ = State::kHunt;
    unsigned sum = 0;
    // The stored bytes include the check byte, so a good frame sums to zero in the low byte: 01 +
    // 04 + FB = 0x100.
    for (std::size_t i = 0; i < count_; ++i) sum += store_[i];
    return (sum & 0xFFu) == 0 ? Result::kGood : Result::kBad;
  }
  escape_ = false;
  if (count_ == kStore) {
    // No request is this long: give the frame up and look for the next one.
    state_ = State::kHunt;
    return Result::kBad;
  }
  store_[count_++] = byte;
  return Result::kNone;
}

Bootloader::Bootloader(std::uint8_t major, std::uint8_t minor)
    : memory_(kMemorySize, 0xFF), major_(major), minor_(minor) {}

void Bootloader::SetStamp(std::uint8_t major, std::uint8_t minor) {
  major_ = major;
  minor_ = minor;
}

std::uint8_t Bootloader::CheckOver(std::uint16_t end) const {
  unsigned sum = 0;
  // The end address is included. The index is wider than 16 bits, since a 16-bit one could never
  // pass an end of 0xFFFF.
  for (std::size_t i = 0; i <= end; ++i) sum += memory_[i];
  return Negated(sum);
}

// A request is known by its exact length and fixed bytes; anything else is "unknown" and gets no
// reply.
Outcome Bootloader::Handle(std::span<const std::uint8_t> p, const Faults& faults) {
  using Bytes = std::vector<std::uint8_t>;
  const std::size_t n = p.size();
  auto at = [&p](std::size_t i) { return p[i]; };

  if (n == 3 && at(0) == 0x55 && at(1) == 0xAA && at(2) == 0x55) {
    Outcome o{"opening", std::nullopt};
    if (faults.replyToOpening) o.reply = Bytes(p.begin(), p.end());
    return o;
  }
  if (n == 2 && at(0) == 0x00 && at(1) == 0x02) {
    return {"read-version", Bytes{0x00, 0x02, 0x00, 0x00, major_, minor_}};
  }
  if (n == 2 && at(0) == 0x00 && at(1) == 0x00) {
    ++resets_;
    Outcome o{"reset", std::nullopt};
    o.isReset = true;
    return o;
  }
  // 02, units of 32 bytes, address low, high, then exactly that many data bytes.
  if (n >= 4 && at(0) == 0x02 && at(1) >= 1 && n == 4 + 32u * at(1)) {
    const unsigned addr = at(2) | (at(3) << 8);
    // The address wraps at 64 KiB: a 32-byte block at 0xFFF0 puts its last 16 bytes at 0x0000.
    for (std::size_t i = 4; i < n; ++i) memory_[(addr + i - 4) & 0xFFFFu] = at(i);
    Outcome o{"write-block",
              Bytes{static_cast<std::uint8_t>(faults.writeReplyFirstByte), at(1), at(2), at(3)}};
    o.isBlock = true;
    return o;
  }
  if (n == 5 && at(0) == 0x01 && at(1) == 0x01 && at(4) == 0x00) {
    const auto end = static_cast<std::uint16_t>(at(2) | (at(3) << 8));
    std::uint8_t check = CheckOver(end);
    if (faults.wrongCheck) check = static_cast<std::uint8_t>(check + 1);
    return {"read-check", Bytes{0x01, 0x01, at(2), at(3), check}};
  }
  if (n == 7 && at(0) == 0x03 && at(1) == 0x03 && at(2) == 0xFD && at(3) == 0x00 && at(6) == 0x55) {
    major_ = at(4);
    minor_ = at(5);
    return {"write-stamp", Bytes{0x03, 0x03, major_, minor_}};
  }
  return {"unknown", std::nullopt};
}

}  // namespace qel::sim
