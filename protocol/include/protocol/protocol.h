// What the loader, its link and the simulators must agree on about the device, each fact
// once. Header only, so every module (and the simulators) may depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::protocol {

// The FTDI chip's description string, by which the device is found and opened.
inline constexpr const char* kDeviceDescription = "QEL USB Interface";

// The link thread's request slot: the longest payload a request carries.
inline constexpr std::size_t kRequestStore = 254;
// Its reply slot: one decoded reply body (payload and check byte) must fit in it.
inline constexpr std::size_t kReplyStore = 251;

// A version as the window shows it: major "." minor in decimal without leading zeros ("2.10").
inline std::string VersionText(std::uint8_t major, std::uint8_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace qel::protocol
