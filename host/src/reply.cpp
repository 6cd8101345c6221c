/*
 * Turns bytes into text, reads a version out of text, and packs text into outgoing data. Parsing
 * keeps three outcomes apart: no marker, a marker followed by bad hex, and a version. Text that is
 * too short yields shorter or empty pieces, not an exception.
 */
#include "host/reply.h"

#include <algorithm>
#include <optional>

namespace qel::host {

std::string TextOf(std::span<const std::uint8_t> data, std::uint32_t cbData) {
  // The smaller length wins, so an oversized cbData cannot read past the span.
  const auto bounded = data.first(std::min<std::size_t>(data.size(), cbData));
  const auto end = std::find(bounded.begin(), bounded.end(), std::uint8_t{0});
  return std::string(bounded.begin(), end);
}

std::string TextOf(std::span<const std::uint8_t> data) {
  return TextOf(data, static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX)));
}

namespace {

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// What StrToInt("$" + digits) gives: "$" alone or any non-hex character is a failure.
std::optional<std::uint8_t> HexValue(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    const auto d = HexDigit(c);
    if (!d) return std::nullopt;
    value = value * 16 + *d;
  }
  // Callers pass at most two digits, so the cast loses nothing: "7F" gives 7 * 16 + 15 = 127.
  return static_cast<std::uint8_t>(value);
}

// Characters from 1-based position `from`, at most `count`, as Copy() takes them.
std::string_view Copy(std::string_view s, std::size_t from, std::size_t count) {
  // substr would throw for a start past the end.
  if (s.size() < from) return {};
  return s.substr(from - 1, count);
}

std::string ConversionError(std::string_view digits) {
  return "'$" + std::string(digits) + "' is not a valid integer value.";
}

}  // namespace

VersionReply ParseVersionReply(std::string_view text) {
  if (Copy(text, 3, 2) != "AF") return NotVersion{};
  const auto majorChars = Copy(text, 5, 2);
  const auto minorChars = Copy(text, 7, 2);
  const auto major = HexValue(majorChars);
  if (!major) return Malformed{ConversionError(majorChars)};
  const auto minor = HexValue(minorChars);
  // One digit is enough, none is not: "xxAF1" gives major 1, then Malformed for the empty minor.
  if (!minor) return Malformed{ConversionError(minorChars)};
  return Version{*major, *minor};
}

CopyData OutgoingData(std::string_view text, int pairs) {
  CopyData out;
  if (pairs <= 0) return out;
  // Widened before doubling, so a large count cannot overflow int; 3 pairs take up to 6
  // characters, copied unconverted.
  const auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(pairs) * 2);
  out.data.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace qel::host
