// libFuzzer target for the socket bus's greeting. A connection's bytes, received in chunks of
// any size the backend's reads can return, must give the verdict an independent reading of
// the first line gives, at the chunk where that line is decided; with "OPEN" the early bytes
// are exactly the rest of that chunk, so they and the later chunks are the stream after the
// line; once decided, the verdict stays and later chunks are not taken.
//
// Input: one byte n (low 4 bits), n chunk sizes (each taken as 1..kMaxGreetingLine, used in
// turn), then the bytes the device sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "d2xx/wire.h"
#include "fuzz_support.h"

namespace {

using qel::d2xx::GreetingReader;
using qel::d2xx::kMaxGreetingLine;
using qel::fuzz::Require;
using Status = GreetingReader::Status;

// Where the verdict falls and what it is, read straight from the stream.
struct Expected {
  std::size_t at;  // index of the byte that decides; none when the stream ends first
  Status status;
};

QEL_HARNESS Expected Expect(std::span<const std::uint8_t> stream) {
  std::size_t newline = 0;
  while (newline < stream.size() && newline <= kMaxGreetingLine && stream[newline] != '\n')
    ++newline;
  if (newline < stream.size() && newline <= kMaxGreetingLine) {
    const std::string_view line(reinterpret_cast<const char*>(stream.data()), newline);
    return {newline, line == "OPEN"   ? Status::kOpen
                     : line == "BUSY" ? Status::kBusy
                                      : Status::kRefused};
  }
  // No newline within the bound: refused at the first byte past it.
  return {kMaxGreetingLine, Status::kRefused};
}

}  // namespace

extern "C" QEL_HARNESS int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] & 0x0F, size - 1);
  const std::span<const std::uint8_t> sizes(data + 1, n);
  const std::span<const std::uint8_t> stream(data + 1 + n, size - 1 - n);
  const Expected want = Expect(stream);

  GreetingReader reader;
  Status seen = Status::kMore;
  std::size_t off = 0;
  for (std::size_t i = 0; off < stream.size(); ++i) {
    const std::size_t chunk_size =
        sizes.empty() ? kMaxGreetingLine : 1 + sizes[i % sizes.size()] % kMaxGreetingLine;
    const auto chunk = stream.subspan(off, std::min(chunk_size, stream.size() - off));
    const GreetingReader::Step step = reader.Feed(chunk);
    const bool deciding = want.at >= off && want.at < off + chunk.size();
    if (seen == Status::kMore) {
      // The verdict comes exactly with the chunk that holds the deciding byte.
      Require(deciding == (step.status != Status::kMore));
      if (deciding) {
        Require(step.status == want.status);
        if (step.status == Status::kOpen) {
          Require(step.early.data() == chunk.data() + (want.at - off) + 1);
          Require(step.early.data() + step.early.size() == chunk.data() + chunk.size());
        } else {
          Require(step.early.empty());
        }
      }
      seen = step.status;
    } else {
      // Kept: later chunks are the stream's, not the greeting's.
      Require(step.status == seen && step.early.empty());
    }
    off += chunk.size();
  }
  if (want.at >= stream.size()) Require(seen == Status::kMore);
  return 0;
}
