// libFuzzer target for the frame codec. Any byte stream fed to the decoder must keep every
// body within the store and the zeros after it; every payload must encode into a frame that
// decodes back to the payload followed by its check byte (or, if the body cannot fit the
// store, to a check error).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "link/frame.h"

namespace {

using qel::fuzz::Require;
using qel::link::DecodeResult;
using qel::link::FrameDecoder;

// Runs at every verdict, so it is one memcmp rather than a loop: an instrumented loop over the
// whole store made this check nearly all of an execution's time.
QEL_HARNESS void CheckStoreInvariant(const FrameDecoder& d) {
  static constexpr std::uint8_t kZeros[qel::link::kBodyStore] = {};
  const std::size_t used = d.Body().size();
  Require(used <= qel::link::kBodyStore);
  Require(std::memcmp(d.Store().data() + used, kZeros, qel::link::kBodyStore - used) == 0);
}

QEL_HARNESS void FeedStream(std::span<const std::uint8_t> data) {
  FrameDecoder d;
  for (std::uint8_t b : data) {
    const DecodeResult r = d.Feed(b);
    Require(d.Body().size() <= qel::link::kBodyStore);
    if (r != DecodeResult::kNone) CheckStoreInvariant(d);
    if (r == DecodeResult::kGood) {
      unsigned sum = 0;
      for (std::uint8_t x : d.Body()) sum += x;
      Require((sum & 0xFFu) == 0);
    }
  }
  CheckStoreInvariant(d);
}

QEL_HARNESS void RoundTrip(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> payload =
      data.first(data.size() < qel::link::kMaxPayload ? data.size() : qel::link::kMaxPayload);
  std::uint8_t frame[qel::link::kMaxFrame];
  const qel::link::EncodeResult enc = qel::link::EncodeFrame(payload, frame);
  if (payload.empty()) {
    Require(!enc.ok());
    return;
  }
  Require(enc.ok() && enc.size >= 5 && enc.size <= qel::link::kMaxFrame);

  const bool fits = payload.size() + 1 <= qel::link::kBodyStore;
  FrameDecoder d;
  DecodeResult verdict = DecodeResult::kNone;
  std::size_t used = 0;
  while (used < enc.size && verdict == DecodeResult::kNone) verdict = d.Feed(frame[used++]);
  CheckStoreInvariant(d);
  if (!fits) {
    Require(verdict == DecodeResult::kCheckError);
    return;
  }
  Require(verdict == DecodeResult::kGood && used == enc.size);
  const auto body = d.Body();
  Require(body.size() == payload.size() + 1);
  Require(std::memcmp(body.data(), payload.data(), payload.size()) == 0);
  Require(body.data()[payload.size()] == qel::link::CheckByte(payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  FeedStream(input);
  RoundTrip(input);
  return 0;
}
