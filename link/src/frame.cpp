/*
 * Turns a payload into a wire frame and received bytes back into a checked body. A frame is two
 * preambles, the payload and check byte with special values escaped, and an end byte. A body stays
 * stored until the Feed after its end, which resets the decoder.
 */
#include "link/frame.h"

namespace qel::link {

// The negated sum modulo 256, so that payload and check byte add up to zero: 10 and 20 hex sum to
// 30, which gives D0.
std::uint8_t CheckByte(std::span<const std::uint8_t> payload) {
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  return static_cast<std::uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

EncodeResult EncodeFrame(std::span<const std::uint8_t> payload,
                         std::span<std::uint8_t, kMaxFrame> out) {
  if (payload.empty()) return {EncodeStatus::kEmpty, 0};
  if (payload.size() > kMaxPayload) return {EncodeStatus::kTooLong, 0};

  std::size_t n = 0;
  auto put = [&](std::uint8_t b) {
    if (IsSpecial(b)) out[n++] = kEscape;
    out[n++] = b;
  };
  out[n++] = kPreamble;
  out[n++] = kPreamble;
  for (std::uint8_t b : payload) put(b);
  put(CheckByte(payload));
  out[n++] = kEnd;
  return {EncodeStatus::kOk, n};
}

void FrameDecoder::Reset() {
  store_.fill(0);
  count_ = 0;
  state_ = State::kHunt;
  preambleSeen_ = false;
  escapePending_ = false;
}

DecodeResult FrameDecoder::Feed(std::uint8_t byte) {
  if (state_ == State::kDone) Reset();

  if (state_ == State::kHunt) {
    if (byte != kPreamble) {
      preambleSeen_ = false;
    } else if (!preambleSeen_) {
      preambleSeen_ = true;
    } else {
      state_ = State::kBody;
      count_ = 0;
      escapePending_ = false;
    }
    return DecodeResult::kNone;
  }

  // In a body.
  if (!escapePending_ && byte == kEscape) {
    escapePending_ = true;
    return DecodeResult::kNone;
  }
  if (!escapePending_ && byte == kEnd) {
    state_ = State::kDone;
    unsigned sum = 0;
    // The check byte was stored behind the payload, so an intact body sums to zero here.
    for (std::size_t i = 0; i < count_; ++i) sum += store_[i];
    return (sum & 0xFFu) == 0 ? DecodeResult::kGood : DecodeResult::kCheckError;
  }
  escapePending_ = false;
  if (count_ == store_.size()) {
    // No room: no reply slot could hold this body.
    state_ = State::kDone;
    return DecodeResult::kCheckError;
  }
  store_[count_++] = byte;
  return DecodeResult::kNone;
}

}  // namespace qel::link
