/*
 * Builds the descriptor bytes a simulated USB serial chip hands to its host, decodes and labels
 * the control requests it receives, and cuts its receive queue into bulk IN packets. Setup bytes
 * go through ParseSetup first, and the resulting SetupPacket feeds ControlName and IsLineSetting.
 * Nothing is kept between calls: the one thing modified is the queue the caller passes to
 * NextInPacket.
 */
#include "sim/ftdi_chip.h"

#include <algorithm>

namespace qel::sim::chip {
namespace {

std::uint8_t Lo(unsigned v) {
  return static_cast<std::uint8_t>(v & 0xFFu);
}
std::uint8_t Hi(unsigned v) {
  return static_cast<std::uint8_t>((v >> 8) & 0xFFu);
}

constexpr std::uint8_t kTypeVendor = 0x40;
// Selects bits 5 and 6, the request type, so direction and recipient are ignored: 0x40 and 0xC0
// both count as vendor requests.
constexpr std::uint8_t kTypeMask = 0x60;

}  // namespace

// The 1, 2 and 3 near the end are string descriptor indexes; index 0 tells the host there is no
// serial string to ask for.
std::vector<std::uint8_t> DeviceDescriptor(bool hasSerial) {
  return {18,
          1,
          0x00,
          0x02,
          0x00,
          0x00,
          0x00,
          8,
          Lo(kVendor),
          Hi(kVendor),
          Lo(kProduct),
          Hi(kProduct),
          Lo(kBcdDevice),
          Hi(kBcdDevice),
          1,
          2,
          static_cast<std::uint8_t>(hasSerial ? 3 : 0),
          1};
}

// The total length of 32 is 9 + 9 + 7 + 7, so adding or removing a descriptor means changing it
// too. Current is in 2 mA units, hence 45 for 90 mA.
std::vector<std::uint8_t> ConfigDescriptor() {
  return {
      9,    2,           32,
      0,    1,           1,
      0,    0xA0,        45,  // bus powered, remote wake-up, 90 mA
      9,    4,           0,
      0,    2,           0xFF,
      0xFF, 0xFF,        2,  // one vendor interface, two endpoints
      7,    5,           kEndpointIn,
      2,    kPacketSize, 0,
      0,  // bulk IN, 64 bytes
      7,    5,           kEndpointOut,
      2,    kPacketSize, 0,
      0,  // bulk OUT, 64 bytes
  };
}

std::vector<std::uint8_t> StringDescriptor(std::string_view text) {
  // The length must fit one byte: 126 characters give 2 + 252 = 254, while 127 would give 256 and
  // wrap to 0. Longer text is cut.
  const std::size_t n = std::min<std::size_t>(text.size(), 126);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * n), 3};
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<std::uint8_t>(text[i]));
    // USB strings are UTF-16LE, so a zero high byte is right for ASCII; multi-byte UTF-8 would
    // come out as separate characters.
    out.push_back(0);
  }
  return out;
}

std::vector<std::uint8_t> LanguageDescriptor() {
  return {4, 3, 0x09, 0x04};  // English (US)
}

SetupPacket ParseSetup(std::span<const std::uint8_t, 8> b) {
  // Multi-byte fields arrive low byte first: 0x34, 0x12 becomes 0x1234.
  return {b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
          static_cast<std::uint16_t>(b[4] | (b[5] << 8)),
          static_cast<std::uint16_t>(b[6] | (b[7] << 8))};
}

std::string ControlName(const SetupPacket& s) {
  if ((s.bmRequestType & kTypeMask) == kTypeVendor) {
    switch (s.bRequest) {
      case 0:
        return s.wValue == 0   ? "reset"
               : s.wValue == 1 ? "purge-rx"
               : s.wValue == 2 ? "purge-tx"
                               : "reset-other";
      case 1:
        return "set-modem-control";
      case 2:
        return "set-flow-control";
      case 3:
        return "set-baudrate";
      case 4:
        return "set-data";
      case 5:
        return "get-modem-status";
      case 6:
        return "set-event-char";
      case 7:
        return "set-error-char";
      case 9:
        return "set-latency-timer";
      case 10:
        return "get-latency-timer";
      case 11:
        return "set-bitmode";
      case 12:
        return "read-pins";
      case 0x90:
        return "read-eeprom";
      case 0x91:
        return "write-eeprom";
      case 0x92:
        return "erase-eeprom";
      default:
        return "vendor-" + std::to_string(s.bRequest);
    }
  }
  // Standard requests reuse vendor numbers, so the type must be tested first: 9 is
  // set-latency-timer there but set-configuration here.
  if ((s.bmRequestType & kTypeMask) == 0) {
    switch (s.bRequest) {
      case 0:
        return "get-status";
      case 1:
        return "clear-feature";
      case 3:
        return "set-feature";
      case 6:
        return "get-descriptor";
      case 8:
        return "get-configuration";
      case 9:
        return "set-configuration";
      case 10:
        return "get-interface";
      case 11:
        return "set-interface";
      default:
        return "standard-" + std::to_string(s.bRequest);
    }
  }
  return "class-" + std::to_string(s.bRequest);
}

bool IsLineSetting(const SetupPacket& s) {
  if ((s.bmRequestType & kTypeMask) != kTypeVendor) return false;
  switch (s.bRequest) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 9:
    case 11:
      return true;
    default:
      return false;
  }
}

std::optional<InPacket> NextInPacket(std::deque<std::uint8_t>* fifo, std::size_t room,
                                     bool latencyExpired) {
  // Returns before touching the queue, so no data is lost when the host offers no space.
  if (room == 0) return std::nullopt;
  const bool full = fifo->size() >= kPacketData;
  // A partial packet waits for the latency timer. Once that expires, even an empty queue yields a
  // packet holding just the status bytes.
  if (!full && !latencyExpired) return std::nullopt;
  const std::size_t data = std::min(fifo->size(), kPacketData);
  InPacket p;
  p.bytes.assign(kStatus.begin(), kStatus.end());
  p.bytes.insert(p.bytes.end(), fifo->begin(), fifo->begin() + static_cast<long>(data));
  // Bytes leave the queue before the room check, so those cut off below are not sent again. The
  // room covers the status bytes as well as the data.
  fifo->erase(fifo->begin(), fifo->begin() + static_cast<long>(data));
  if (p.bytes.size() > room) {
    p.bytes.resize(room);  // what the host's buffer took; the rest of the packet is lost
    p.overflow = true;
  }
  return p;
}

}  // namespace qel::sim::chip
