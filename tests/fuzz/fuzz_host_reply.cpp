// libFuzzer target for the host reply rules. Any data block and any cbData must give a text
// within both bounds that stops at the first zero; the reply verdict must agree with an
// independent reading of the characters: a version only with "AF" as characters 3-4 and hex
// version characters, a conversion error text naming the offending characters otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host/reply.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::optional<int> RefHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

std::string_view Chars(std::string_view s, std::size_t from1, std::size_t n) {
  return s.size() < from1 ? std::string_view{} : s.substr(from1 - 1, n);
}

void CheckText(std::span<const std::uint8_t> block, std::uint32_t cbData) {
  const std::string text = qel::host::TextOf(block, cbData);
  const std::size_t bound = std::min<std::size_t>(block.size(), cbData);
  Require(text.size() <= bound);
  Require(text.find('\0') == std::string::npos);
  Require(std::memcmp(text.data(), block.data(), text.size()) == 0);
  // It stops only at a zero or at the bound.
  Require(text.size() == bound || block[text.size()] == 0);
}

void CheckReply(std::string_view text) {
  const qel::host::VersionReply r = qel::host::ParseVersionReply(text);
  const bool af = Chars(text, 3, 2) == "AF";
  const auto major = RefHex(Chars(text, 5, 2));
  const auto minor = RefHex(Chars(text, 7, 2));
  if (const auto* v = std::get_if<qel::host::Version>(&r)) {
    Require(af && major && minor);
    Require(v->major == *major && v->minor == *minor);
    const std::string shown = qel::host::VersionText(*v);
    Require(shown == std::to_string(*major) + "." + std::to_string(*minor));
  } else if (const auto* bad = std::get_if<qel::host::Malformed>(&r)) {
    Require(af && !(major && minor));
    const std::string_view offending = !major ? Chars(text, 5, 2) : Chars(text, 7, 2);
    Require(bad->message == "'$" + std::string(offending) + "' is not a valid integer value.");
  } else {
    Require(!af);
  }
}

}  // namespace

// Input: 4 bytes of cbData (little endian), then the data block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t cbData = 0;
  std::span<const std::uint8_t> block(data, size);
  if (size >= 4) {
    cbData = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
             static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    block = block.subspan(4);
  }
  CheckText(block, cbData);
  // As the transport delivers it: cbData is the block's size.
  const std::string text = qel::host::TextOf(block);
  Require(text == qel::host::TextOf(block, static_cast<std::uint32_t>(block.size())));
  CheckReply(text);
  CheckReply(qel::host::TextOf(block, cbData));
  // Our own outgoing block of that text, for any pair count.
  const int pairs = size > 0 ? static_cast<int>(static_cast<std::int8_t>(data[size - 1])) : 0;
  const qel::host::CopyData out = qel::host::OutgoingData(text, pairs);
  Require(out.dwData == 0);
  const std::size_t want =
      pairs <= 0 ? 0 : std::min<std::size_t>(text.size(), 2u * static_cast<std::size_t>(pairs));
  Require(out.data.size() == want);
  Require(want == 0 || std::memcmp(out.data.data(), text.data(), want) == 0);
  return 0;
}
