// The texts of the host exchange, without any transport: what a received data block says,
// whether it is a version reply, and the data block of a text we send.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/protocol.h"

namespace qel::host {

// The loader's texts to the host.
inline constexpr const char* kQueryText = "02B1";       // asks for the version
inline constexpr const char* kReleaseText = "03B000";   // hand the device over
inline constexpr const char* kTakeBackText = "03B001";  // take it back

// The text of a received data block: its bytes up to the first zero byte, at most cbData of
// them (cbData larger than the block is bounded by the block).
std::string TextOf(std::span<const std::uint8_t> data, std::uint32_t cbData);
// The same with cbData = the block's size (as the transport delivers it).
std::string TextOf(std::span<const std::uint8_t> data);

// Not a version reply: nothing but ReplyText changes.
struct NotVersion {
  bool operator==(const NotVersion&) const = default;
};
struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool operator==(const Version&) const = default;
};
// "AF" in place but the version characters are not hexadecimal. message is the platform's
// conversion error text, e.g. "'$ZZ' is not a valid integer value.".
struct Malformed {
  std::string message;
  bool operator==(const Malformed&) const = default;
};
using VersionReply = std::variant<NotVersion, Version, Malformed>;

// Characters 3 and 4 (from 1) must be "AF" exactly; 5-6 are the major and 7-8 the minor in
// hexadecimal of either case (a 7-character text gives the minor from character 7 alone);
// the first two characters and everything after the 8th are not looked at. Both numbers
// are read before the result is decided, the major's fault reported first.
VersionReply ParseVersionReply(std::string_view text);

// major "." minor in decimal without leading zeros: "2.10".
inline std::string VersionText(Version v) {
  return protocol::VersionText(v.major, v.minor);
}

// The data block of a text we send: dwData 0, the first 2 x pairs characters of the text
// (cbData = data.size()). The block never reaches past the text: a text shorter than
// 2 x pairs gives a shorter block, pairs <= 0 an empty one.
struct CopyData {
  std::uint32_t dwData = 0;
  std::vector<std::uint8_t> data;
};
CopyData OutgoingData(std::string_view text, int pairs);

}  // namespace qel::host
