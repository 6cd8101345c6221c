/*
 * Decodes what a device sends: the greeting line, gathered from chunks of any size until it can be
 * judged, and FTDI transfers, whose packets each start with status bytes that are not data.
 */
#include "d2xx/wire.h"

#include <algorithm>
#include <string_view>

namespace qel::d2xx {

GreetingReader::Step GreetingReader::Feed(std::span<const std::uint8_t> chunk) {
  // The verdict is final. Later calls repeat it with no early bytes, so the caller must take those
  // from the call that first returns kOpen.
  if (verdict_ != Status::kMore) return {verdict_, {}};
  const auto newline = std::find(chunk.begin(), chunk.end(), std::uint8_t{'\n'});
  const auto linePart = chunk.first(static_cast<std::size_t>(newline - chunk.begin()));
  // Bounded before it is kept, so a device that never sends a newline costs nothing.
  if (line_.size() + linePart.size() > kMaxGreetingLine) {
    verdict_ = Status::kRefused;
    return {verdict_, {}};
  }
  line_.append(linePart.begin(), linePart.end());
  if (newline == chunk.end()) return {Status::kMore, {}};
  // The line without its newline, against the greetings without theirs.
  const auto is = [this](std::string_view greeting) {
    return std::string_view(line_) == greeting.substr(0, greeting.size() - 1);
  };
  verdict_ = is(kGreetingOpen)   ? Status::kOpen
             : is(kGreetingBusy) ? Status::kBusy
                                 : Status::kRefused;
  if (verdict_ != Status::kOpen) return {verdict_, {}};
  // For "OPEN\nab" linePart is 4 long, so this skips 5 bytes and leaves "ab". The span points into
  // the caller's chunk: copy it before that buffer is reused.
  return {verdict_, chunk.subspan(linePart.size() + 1)};
}

void AppendFtdiInData(std::span<const std::uint8_t> transfer, std::size_t packet,
                      std::vector<std::uint8_t>* out) {
  // Such packets have no room for data, and a packet size of 0 would keep the loop below from
  // advancing.
  if (packet <= kFtdiStatusBytes) return;
  for (std::size_t off = 0; off < transfer.size(); off += packet) {
    // The last packet may be short: 100 bytes in packets of 64 split into 64 and 36.
    const auto one = transfer.subspan(off, std::min(packet, transfer.size() - off));
    if (one.size() > kFtdiStatusBytes)
      out->insert(out->end(), one.begin() + kFtdiStatusBytes, one.end());
  }
}

}  // namespace qel::d2xx
