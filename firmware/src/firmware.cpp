/*
 * Parses the check text into a byte and tests an image against it. LoadImage and VerifyPair both
 * go through ParseCheckText, so the running loader and the build check accept exactly the same
 * texts. Only VerifyPair looks at block size and sum; LoadImage hands on an image of another shape
 * without complaint.
 */
#include "firmware/firmware.h"

#include <limits>
#include <numeric>
#include <utility>

namespace qel::firmware {
namespace {

std::optional<int> HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> ParseCheckText(const buffer& chk) {
  if (chk.size() < 2) return std::nullopt;
  const auto hi = HexDigit(chk[0]);
  const auto lo = HexDigit(chk[1]);
  if (!hi || !lo) return std::nullopt;
  // The first digit is the high half: "A7" gives (10 << 4) | 7 = 167.
  return static_cast<std::uint8_t>((*hi << 4) | *lo);
}

LoadResult LoadImage(std::optional<buffer> hex, std::optional<buffer> chk) {
  LoadResult r;
  if (!hex) {
    r.error = "the firmware image (Bin/Hex) is missing from the program";
    return r;
  }
  if (!chk) {
    r.error = "the firmware check value (Bin/Chk) is missing from the program";
    return r;
  }
  // The size cannot exceed this in a program that passed the build check; a bad size
  // must still not wrap into a small one.
  if (hex->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    r.error = "the firmware image (Bin/Hex) is too large";
    return r;
  }
  const auto check = ParseCheckText(*chk);
  if (!check) {
    r.error = "the firmware check value (Bin/Chk) does not start with two hexadecimal digits";
    return r;
  }
  r.ok = true;
  // Must be read before the move in the next statement, which takes the bytes out of *hex.
  r.ImageSize = static_cast<std::int32_t>(hex->size());
  r.Image = std::move(*hex);
  r.CheckByte = *check;
  return r;
}

PairVerdict VerifyPair(const buffer& image, const buffer& chk) {
  if (image.empty() || image.size() % kBlockSize != 0 || image.size() > kMaxImageSize) {
    return {PairRule::Size,
            "image size " + std::to_string(image.size()) + " bytes is not a positive multiple of " +
                std::to_string(kBlockSize) + " of at most " + std::to_string(kMaxImageSize)};
  }
  const auto check = ParseCheckText(chk);
  if (!check) {
    return {PairRule::CheckText, "check text does not start with two hexadecimal digits"};
  }
  // The size test above caps the sum at 65536 x 255 = 16711680, so it cannot overflow before the
  // mask.
  const unsigned sum = std::accumulate(image.begin(), image.end(), 0u) & 0xFFu;
  // Bytes adding up to 0x159 leave 0x59, so the check value has to be 0xA7: 0x59 + 0xA7 = 0x100,
  // whose low byte is 0.
  if (((sum + *check) & 0xFFu) != 0) {
    return {PairRule::Sum, "image bytes sum to " + std::to_string(sum) + " mod 256, check value " +
                               std::to_string(*check) + " does not bring the total to 0 mod 256"};
  }
  return {};
}

}  // namespace qel::firmware
