// The FT232R as the host sees it, without umockdev: its descriptors, the names of its control
// requests and the way it fills a bulk IN transfer. Plain functions, tested by table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::sim::chip {

inline constexpr std::uint16_t kVendor = 0x0403;
inline constexpr std::uint16_t kProduct = 0x6001;
inline constexpr std::uint16_t kBcdDevice = 0x0600;
inline constexpr std::uint8_t kEndpointIn = 0x81;
inline constexpr std::uint8_t kEndpointOut = 0x02;
inline constexpr std::size_t kPacketSize = 64;
// Every IN packet starts with the two modem-status bytes; the rest is data.
inline constexpr std::size_t kPacketData = kPacketSize - 2;
inline constexpr unsigned kDefaultLatencyMs = 16;
// Modem status (no modem lines) and line status (transmitter empty).
inline constexpr std::array<std::uint8_t, 2> kStatus = {0x01, 0x60};

std::vector<std::uint8_t> DeviceDescriptor(bool hasSerial);
std::vector<std::uint8_t> ConfigDescriptor();
// String descriptor of ASCII text (UTF-16LE), or the language list for index 0.
std::vector<std::uint8_t> StringDescriptor(std::string_view text);
std::vector<std::uint8_t> LanguageDescriptor();

struct SetupPacket {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};
SetupPacket ParseSetup(std::span<const std::uint8_t, 8> bytes);

// The name a control request has in the control log: "get-descriptor", "reset", "purge-rx",
// "purge-tx", "set-modem-control", "set-flow-control", "set-baudrate", "set-data",
// "get-modem-status", "set-latency-timer", "get-latency-timer", "set-bitmode",
// "read-eeprom", ... or "vendor-<n>" / "standard-<n>" for others.
std::string ControlName(const SetupPacket& s);
// A request that changes how the serial line runs (modem control, flow, baud rate, data
// characteristics, latency timer, bitmode).
bool IsLineSetting(const SetupPacket& s);

// One packet the chip puts on the wire for an IN transfer with `room` bytes left, or nothing
// yet: a full packet as soon as 62 data bytes wait; once the latency timer has run out,
// whatever waits (none: the status bytes alone). The bytes sent leave *fifo. `overflow` when
// the packet the chip sends is larger than the room (the host sees a babble).
struct InPacket {
  std::vector<std::uint8_t> bytes;
  bool overflow = false;
};
std::optional<InPacket> NextInPacket(std::deque<std::uint8_t>* fifo, std::size_t room,
                                     bool latencyExpired);

}  // namespace qel::sim::chip
