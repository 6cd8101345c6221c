/*
 * Hashes a byte span with nettle's SHA-256 and can render the 32-byte digest as 64 lowercase hex
 * characters, high nibble first; an empty span gives the digest of no bytes.
 */
#include "sim/sha256.h"

#include <nettle/sha2.h>

namespace qel::sim {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data) {
  static_assert(SHA256_DIGEST_SIZE == 32);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, 32> out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : Sha256(data)) {
    s += kHex[b >> 4];
    s += kHex[b & 0x0F];
  }
  return s;
}

}  // namespace qel::sim
