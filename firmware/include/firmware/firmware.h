// The firmware image carried inside the loader, and the check value that proves its write.
// Pure functions, no toolkit: the window hands in the two embedded items ("Bin"/"Hex" and
// "Bin"/"Chk") as it found them, and the build's checker (fwcheck) uses the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::firmware {

using buffer = std::vector<std::uint8_t>;

// The version the embedded image carries; written into the device after a good load.
inline constexpr std::uint8_t LoadVersionMajor = 2;
inline constexpr std::uint8_t LoadVersionMinor = 10;

// Whole blocks go to the device, addressed by 16 bits.
inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kMaxImageSize = 65536;

struct LoadResult {
  bool ok = false;
  buffer Image;                // every byte of "Hex"
  std::int32_t ImageSize = 0;  // its length in bytes
  std::uint8_t CheckByte = 0;  // parsed from the first two characters of "Chk"
  std::string error;           // what is wrong when !ok
};

// Takes the two items as loaded (nullopt: the program carries no such item). Fails when an
// item is missing or the check text does not start with two hexadecimal digits (either case).
// The remaining bytes of the check text are ignored.
// The image's size and the sum rule are not checked here: fwcheck refuses to build a program
// whose pair breaks them, so the embedded pair always obeys them.
LoadResult LoadImage(std::optional<buffer> hex, std::optional<buffer> chk);

// The check value from a check text: its first two characters as a hexadecimal number.
std::optional<std::uint8_t> ParseCheckText(const buffer& chk);

enum class PairRule {
  Ok,
  Size,       // not a positive multiple of kBlockSize, or more than kMaxImageSize bytes
  CheckText,  // the check text does not start with two hexadecimal digits
  Sum,        // (sum of image bytes + check value) mod 256 is not 0
};

struct PairVerdict {
  PairRule rule = PairRule::Ok;
  std::string error;  // empty when rule == Ok
};

// Every rule an embedded pair must obey before it may reach a device, checked in the order
// of PairRule; the first one broken is reported.
PairVerdict VerifyPair(const buffer& image, const buffer& chk);

}  // namespace qel::firmware
