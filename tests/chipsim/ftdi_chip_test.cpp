// The chip's pure parts: request names, line settings, descriptors and the IN packetizer.
#include "sim/ftdi_chip.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>

namespace qel::sim::chip {
namespace {

// Checks functions that need no USB device, by comparing their results with literal values. Setup
// packets are parsed or classified, descriptors are read at fixed byte offsets, and a queue of
// waiting bytes is cut into IN packets. Each test and table row builds its own input, so no state
// carries over and order does not matter.
TEST(FtdiChip, ControlRequestNamesAndLineSettings) {
  struct Row {
    std::uint8_t type;
    std::uint8_t request;
    std::uint16_t value;
    const char* name;
    bool line;
  };
  // Request 0 takes its name from the value (0, 1 or 2), and the type decides what a number means:
  // 9 is the latency timer under 0x40 but set-configuration under 0x00. An unlisted vendor request
  // is named by its decimal number, so 0x42 gives vendor-66.
  const Row rows[] = {
      {0x40, 0, 0, "reset", false},
      {0x40, 0, 1, "purge-rx", false},
      {0x40, 0, 2, "purge-tx", false},
      {0x40, 1, 0x0303, "set-modem-control", true},
      {0x40, 2, 0, "set-flow-control", true},
      {0x40, 3, 0x4138, "set-baudrate", true},
      {0x40, 4, 8, "set-data", true},
      {0xC0, 5, 0, "get-modem-status", false},
      {0x40, 9, 16, "set-latency-timer", true},
      {0xC0, 10, 0, "get-latency-timer", false},
      {0x40, 11, 0, "set-bitmode", true},
      {0xC0, 0x90, 0, "read-eeprom", false},
      {0x40, 0x42, 0, "vendor-66", false},
      {0x80, 6, 0x0100, "get-descriptor", false},
      {0x00, 9, 1, "set-configuration", false},
      // The standard request 3 (SET_FEATURE) is not a baud rate.
      {0x00, 3, 1, "set-feature", false},
  };
  for (const Row& r : rows) {
    SetupPacket s{r.type, r.request, r.value, 0, 0};
    // The casts print numbers; a uint8_t would stream as a character.
    EXPECT_EQ(ControlName(s), r.name) << int(r.type) << "/" << int(r.request);
    EXPECT_EQ(IsLineSetting(s), r.line) << r.name;
  }
}

TEST(FtdiChip, SetupPacketIsLittleEndian) {
  // Low byte first: 0x38, 0x41 reads as 0x4138, and the closing 0x00, 0x02 as 0x200.
  const std::uint8_t bytes[8] = {0x40, 0x03, 0x38, 0x41, 0x01, 0x00, 0x00, 0x02};
  SetupPacket s = ParseSetup(std::span<const std::uint8_t, 8>(bytes));
  EXPECT_EQ(s.bmRequestType, 0x40);
  EXPECT_EQ(s.bRequest, 3);
  EXPECT_EQ(s.wValue, 0x4138);
  EXPECT_EQ(s.wIndex, 1);
  EXPECT_EQ(s.wLength, 0x200);
}

TEST(FtdiChip, DescriptorsSayFt232rWithTwoBulkEndpoints) {
  const auto d = DeviceDescriptor(true);
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[8] | (d[9] << 8), 0x0403);
  EXPECT_EQ(d[10] | (d[11] << 8), 0x6001);
  EXPECT_EQ(d[12] | (d[13] << 8), 0x0600);
  EXPECT_EQ(d[16], 3);                        // serial string
  EXPECT_EQ(DeviceDescriptor(false)[16], 0);  // none
  const auto c = ConfigDescriptor();
  ASSERT_EQ(c.size(), c[2] | (c[3] << 8));  // wTotalLength
  // Offsets add up the 9-byte configuration and interface descriptors and a 7-byte endpoint: 9 + 9
  // = 18, then 18 + 7 = 25.
  EXPECT_EQ(c[9 + 4], 2);                   // endpoints
  EXPECT_EQ(c[18 + 2], kEndpointIn);
  EXPECT_EQ(c[25 + 2], kEndpointOut);
  const auto s = StringDescriptor("QEL");
  // Length 8 is two header bytes plus three UTF-16 characters of two bytes each.
  EXPECT_EQ(s, (std::vector<std::uint8_t>{8, 3, 'Q', 0, 'E', 0, 'L', 0}));
}

std::deque<std::uint8_t> Waiting(std::size_t n) {
  std::deque<std::uint8_t> q(n);
  std::iota(q.begin(), q.end(), std::uint8_t{0});
  return q;
}

TEST(FtdiChip, InPacketsFollowTheLatencyTimerAnd62ByteRule) {
  struct Row {
    std::size_t waiting;
    std::size_t room;
    bool expired;
    int packetSize;  // -1: nothing sent yet
    bool overflow;
    std::size_t left;
  };
  // Sizes include the two status bytes: 100 waiting fills 62 + 2 = 64 and leaves 38. With room 8,
  // the 12-byte packet is cut to 8, yet all ten bytes leave the queue.
  const Row rows[] = {
      {0, 4096, false, -1, false, 0},    // nothing, timer running: hold the IN
      {0, 4096, true, 2, false, 0},      // timer out: the status bytes alone
      {10, 4096, false, -1, false, 10},  // a few bytes wait for the timer
      {10, 4096, true, 12, false, 0},    {61, 4096, false, -1, false, 61},
      {62, 4096, false, 64, false, 0},  // a full packet goes at once
      {100, 4096, false, 64, false, 38}, {100, 4096, true, 64, false, 38},
      {10, 8, true, 8, true, 0},     // the host's buffer is smaller than the packet
      {10, 0, true, -1, false, 10},  // no room: nothing is taken
  };
  for (const Row& r : rows) {
    auto fifo = Waiting(r.waiting);
    auto p = NextInPacket(&fifo, r.room, r.expired);
    SCOPED_TRACE(testing::Message()
                 << r.waiting << " waiting, room " << r.room << (r.expired ? ", expired" : ""));
    if (r.packetSize < 0) {
      EXPECT_FALSE(p.has_value());
    } else {
      // Must stop the test here, since the lines below dereference the packet.
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->bytes.size(), static_cast<std::size_t>(r.packetSize));
      EXPECT_EQ(p->overflow, r.overflow);
      EXPECT_EQ(p->bytes[0], kStatus[0]);
      EXPECT_EQ(p->bytes[1], kStatus[1]);
      if (p->bytes.size() > 2) {
        EXPECT_EQ(p->bytes[2], 0);  // the oldest byte first
      }
    }
    // Checked for held packets too: they must leave the queue untouched.
    EXPECT_EQ(fifo.size(), r.left);
  }
}

}  // namespace
}  // namespace qel::sim::chip
