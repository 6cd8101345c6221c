// The greeting line of the socket bus and the FTDI IN packets, as the backends read them.
#include "d2xx/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::d2xx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = GreetingReader::Status;

Bytes B(std::string_view s) {
  return {s.begin(), s.end()};
}

struct GreetingCase {
  const char* name;
  std::vector<std::string> chunks;  // as received, in order
  Status status;                    // after the last chunk
  std::string early;                // with kOpen: what the last chunk held after the line
};

const GreetingCase kGreetings[] = {
    {"open", {"OPEN\n"}, Status::kOpen, ""},
    {"open_with_stream_bytes",
     {std::string("OPEN\n\x0f\x0f\x01\x04", 9)},
     Status::kOpen,
     std::string("\x0f\x0f\x01\x04", 4)},
    {"open_byte_by_byte", {"O", "P", "E", "N", "\n"}, Status::kOpen, ""},
    {"newline_starts_the_next_chunk", {"OPEN", "\nxy"}, Status::kOpen, "xy"},
    {"a_second_newline_is_stream_data", {"OPEN\n\n\n"}, Status::kOpen, "\n\n"},
    {"busy", {"BUSY\n"}, Status::kBusy, ""},
    {"busy_then_more", {"BUSY\nOPEN\n"}, Status::kBusy, ""},
    {"busy_lower_case", {"busy\n"}, Status::kRefused, ""},
    {"no_newline_yet", {"OPEN"}, Status::kMore, ""},
    {"lower_case", {"open\n"}, Status::kRefused, ""},
    {"carriage_return", {"OPEN\r\n"}, Status::kRefused, ""},
    {"empty_line", {"\nOPEN\n"}, Status::kRefused, ""},
    {"zero_inside", {std::string("OP\0EN\n", 6)}, Status::kRefused, ""},
    {"longer_word", {"OPENED\n"}, Status::kRefused, ""},
    {"bound_exactly_then_more", {std::string(kMaxGreetingLine, 'x')}, Status::kMore, ""},
    {"past_the_bound_without_newline",
     {std::string(kMaxGreetingLine, 'x'), "x"},
     Status::kRefused,
     ""},
    {"past_the_bound_in_one_chunk",
     {std::string(kMaxGreetingLine + 1, 'x') + "\n"},
     Status::kRefused,
     ""},
    {"verdict_kept_after_busy", {"BUSY\n", "OPEN\n"}, Status::kBusy, ""},
    {"verdict_kept_after_open", {"OPEN\n", "BUSY\n"}, Status::kOpen, ""},
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, DecidesOnTheFirstLineOnly) {
  const GreetingCase& c = GetParam();
  GreetingReader reader;
  std::vector<Bytes> kept;  // the steps' views point into these
  GreetingReader::Step step;
  for (const std::string& chunk : c.chunks) {
    kept.push_back(B(chunk));
    step = reader.Feed(kept.back());
  }
  EXPECT_EQ(step.status, c.status);
  EXPECT_EQ(std::string(step.early.begin(), step.early.end()), c.early);
}

INSTANTIATE_TEST_SUITE_P(Cases, Greeting, ::testing::ValuesIn(kGreetings),
                         [](const auto& row) { return std::string(row.param.name); });

struct PacketCase {
  const char* name;
  Bytes transfer;
  std::size_t packet;
  Bytes data;
};

const PacketCase kPackets[] = {
    {"status_only", {0x01, 0x60}, 64, {}},
    {"one_short_packet", {0x01, 0x60, 'a', 'b'}, 64, B("ab")},
    {"two_full_packets", {0x01, 0x60, 'a', 'b', 0x01, 0x60, 'c', 'd'}, 4, B("abcd")},
    {"full_then_short", {0x01, 0x60, 'a', 'b', 0x01, 0x60, 'c'}, 4, B("abc")},
    {"full_then_status_only", {0x01, 0x60, 'a', 'b', 0x01, 0x60}, 4, B("ab")},
    {"trailing_single_byte_is_status", {0x01, 0x60, 'a', 0x01}, 3, B("a")},
    {"empty_transfer", {}, 64, {}},
    {"packet_of_three", {9, 9, 'x', 9, 9, 'y', 9, 9, 'z'}, 3, B("xyz")},
    {"packet_of_two_has_no_data", {0x01, 0x60, 'a', 'b'}, 2, {}},
    {"packet_of_one_has_no_data", {'a', 'b'}, 1, {}},
    {"packet_of_zero_has_no_data", {'a', 'b'}, 0, {}},
    {"packet_larger_than_transfer", {0x01, 0x60, 'a'}, 512, B("a")},
    {"huge_packet_size", {0x01, 0x60, 'a'}, SIZE_MAX, B("a")},
};

class FtdiPackets : public ::testing::TestWithParam<PacketCase> {};

TEST_P(FtdiPackets, EveryPacketLosesItsTwoStatusBytes) {
  const PacketCase& c = GetParam();
  Bytes out = B("before");
  AppendFtdiInData(c.transfer, c.packet, &out);
  Bytes want = B("before");
  want.insert(want.end(), c.data.begin(), c.data.end());
  EXPECT_EQ(out, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, FtdiPackets, ::testing::ValuesIn(kPackets),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qel::d2xx
