// SHA-256 (nettle's): the simulator proves what its memory holds by this digest, and tests
// compare it with the digest of the image they loaded.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qel::sim {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
// Lower-case hex of the digest, 64 characters.
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace qel::sim
