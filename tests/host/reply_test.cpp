/*
 * Checks the conversion between message bytes and version replies in both directions. Incoming
 * data is first cut to text by TextOf, and ParseVersionReply then sorts that text into a version,
 * a malformed reply with its message, or something that is no version reply. Outgoing text is
 * turned into a data block whose length follows from a count of character pairs. Most checks are
 * tables, so a new rule usually means a new row.
 */
#include "host/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::host {

// gtest finds this by argument-dependent lookup, so it has to stand in qel::host beside the reply
// types; inside the unnamed namespace it would not be found. Without it, failures would not show
// the parsed version or message.
void PrintTo(const VersionReply& r, std::ostream* os) {
  if (std::holds_alternative<NotVersion>(r)) *os << "NotVersion";
  if (const auto* v = std::get_if<Version>(&r)) *os << "Version " << VersionText(*v);
  if (const auto* m = std::get_if<Malformed>(&r)) *os << "Malformed " << m->message;
}

namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) {
  // Only the characters are copied, with no zero at the end; rows that need a zero byte spell it
  // out.
  return {s.begin(), s.end()};
}

struct ReplyCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string text;
  VersionReply expected;
};

// The first two characters are ignored and the next two must be exactly AF in capitals. Then come
// two hex digits of major and up to two of minor: 04AF020A gives 02 and 0A, so 2.10, and 04AF02c
// gives 2.12. Major is checked before minor, so 04AFQ2 reports $Q2 although its minor is missing
// as well.
const ReplyCase kReplies[] = {
    {"minor_above_9", "04AF020A", Version{2, 10}},
    {"plain", "04AF0207", Version{2, 7}},
    {"any_leading_chars", "zzAF0207", Version{2, 7}},
    {"leading_chars_not_hex",
     "\x01\x7f"
     "AF0102",
     Version{1, 2}},
    {"seven_chars_minor_from_one", "04AF020", Version{2, 0}},
    {"seven_chars_hex_minor", "04AF02c", Version{2, 12}},
    {"lower_case_hex", "04AFfe0a", Version{254, 10}},
    {"mixed_case_hex", "04AFaB0C", Version{171, 12}},
    {"trailing_ignored", "04AF0207ZZZZ", Version{2, 7}},
    {"max", "04AFFFFF", Version{255, 255}},
    {"af_lower_case", "04af0207", NotVersion{}},
    {"af_mixed_case", "04Af0207", NotVersion{}},
    {"af_elsewhere", "AF040207", NotVersion{}},
    {"empty", "", NotVersion{}},
    {"three_chars", "04A", NotVersion{}},
    {"our_own_query", "02B1", NotVersion{}},
    {"bad_major", "04AFZZ07", Malformed{"'$ZZ' is not a valid integer value."}},
    {"bad_major_reported_first", "04AFZZYY", Malformed{"'$ZZ' is not a valid integer value."}},
    {"bad_minor", "04AF02G7", Malformed{"'$G7' is not a valid integer value."}},
    {"half_bad_major", "04AF0x07", Malformed{"'$0x' is not a valid integer value."}},
    {"space_is_not_a_digit", "04AF 207", Malformed{"'$ 2' is not a valid integer value."}},
    {"sign_is_not_a_digit", "04AF+207", Malformed{"'$+2' is not a valid integer value."}},
    {"nothing_after_af", "04AF", Malformed{"'$' is not a valid integer value."}},
    {"one_major_char_no_minor", "04AF2", Malformed{"'$' is not a valid integer value."}},
    {"six_chars_no_minor", "04AF02", Malformed{"'$' is not a valid integer value."}},
    {"six_chars_bad_major_first", "04AFQ2", Malformed{"'$Q2' is not a valid integer value."}},
};

class ReplyTable : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, Parses) {
  EXPECT_EQ(ParseVersionReply(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Host, ReplyTable, testing::ValuesIn(kReplies),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(VersionText, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(VersionText({2, 10}), "2.10");
  EXPECT_EQ(VersionText({2, 7}), "2.7");
  EXPECT_EQ(VersionText({0, 0}), "0.0");
  EXPECT_EQ(VersionText({255, 1}), "255.1");
}

// The text ends at the first zero byte, at cbData or at the end of the block, whichever comes
// first. A cbData of 100 on a four-byte block therefore yields four characters.
TEST(TextOf, EndsAtZeroByteOrCbData) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t cbData;
    std::string expected;
  } cases[] = {
      {"whole", Bytes("04AF0207"), 8, "04AF0207"},
      {"zero_inside", {'0', '4', 'A', 'F', 0, '2', '0', '7'}, 8, "04AF"},
      {"zero_first", {0, 'A', 'F'}, 3, ""},
      {"terminator_counted", {'0', '4', 'A', 'F', '0', '2', '0', '7', 0}, 9, "04AF0207"},
      {"cbData_cuts", Bytes("04AF0207"), 7, "04AF020"},
      {"cbData_zero", Bytes("04AF0207"), 0, ""},
      {"cbData_past_block", Bytes("04AF"), 100, "04AF"},
      {"empty", {}, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.data, c.cbData), c.expected) << c.name;
}

TEST(TextOf, ZeroInsideTurnsVersionIntoMalformedOrNot) {
  // What reaches the parser is the text before the zero byte.
  const std::vector<std::uint8_t> cut = {'0', '4', 'A', 'F', '0', '2', 0, '7'};
  // The text left is 04AF02: major is complete, but minor has no characters, hence the bare $ in
  // the message.
  const VersionReply cutReply = Malformed{"'$' is not a valid integer value."};
  EXPECT_EQ(ParseVersionReply(TextOf(cut)), cutReply);
  const std::vector<std::uint8_t> seven = {'0', '4', 'A', 'F', '0', '2', 'A', 0, '7'};
  // Here 04AF02A is left, and the single digit A is a valid minor of 10.
  const VersionReply sevenReply = Version{2, 10};
  EXPECT_EQ(ParseVersionReply(TextOf(seven)), sevenReply);
}

// The length is twice the pairs, limited by the text: 2 pairs of 03B000 give 4 bytes, while 3
// pairs of 02B1 ask for 6 and get 4. Zero or negative pairs give an empty block.
TEST(OutgoingData, PairsGiveTwiceAsManyBytesAndDwDataZero) {
  const struct {
    std::string text;
    int pairs;
    std::string expected;
  } cases[] = {
      {"03B000", 3, "03B000"}, {"03B001", 3, "03B001"},
      {"02B1", 2, "02B1"},     {"03B000", 2, "03B0"},  // the pairs decide, not the text
      {"02B1", 3, "02B1"},                             // never past the text
      {"02B1", 0, ""},         {"02B1", -1, ""},
  };
  for (const auto& c : cases) {
    const CopyData block = OutgoingData(c.text, c.pairs);
    EXPECT_EQ(block.dwData, 0u) << c.text;
    EXPECT_EQ(std::string(block.data.begin(), block.data.end()), c.expected)
        << c.text << " pairs " << c.pairs;
  }
  EXPECT_EQ(OutgoingData("03B000", 3).data.size(), 6u);
}

}  // namespace
}  // namespace qel::host
