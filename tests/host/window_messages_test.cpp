// What the Windows transport reads out of a window message: handle texts and WM_COPYDATA blocks.
#include "host/window_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qel::host {
namespace {

// Leading zeros are kept, so 0x2A becomes "0000002A". Zero is the exception: it becomes the empty
// text.
TEST(HandleText, IsTheWindowHandlesThirtyTwoBitsAsEightHexDigits) {
  struct Row {
    std::uint32_t bits;
    const char* text;
  };
  for (const Row& r : {Row{0, ""}, Row{0x2A, "0000002A"}, Row{0x0001002A, "0001002A"},
                       Row{0x80000001u, "80000001"}, Row{0xFFFFFFFFu, "FFFFFFFF"}}) {
    EXPECT_EQ(HandleOf(r.bits), r.text);
    // Zero has no way back: its empty text gives nullopt, as the next test checks.
    if (r.bits != 0) {
      EXPECT_EQ(HwndBitsOf(r.text), r.bits);
    }
  }
}

// Parsing is looser than writing in one respect, as lower-case digits are accepted. The length
// must be exactly eight: five digits, nine digits and a leading space are all refused, and so is a
// well-formed zero.
TEST(HandleText, OnlyEightHexDigitsOfANonZeroValueNameAWindow) {
  EXPECT_EQ(HwndBitsOf("0001002a"), 0x0001002Au);
  for (const char* bad : {"", "00000000", "1002A", "0001002A0", "0001002G", " 001002A", ":1.42"})
    EXPECT_EQ(HwndBitsOf(bad), std::nullopt) << bad;
}

// An array of nine bytes, eight characters and the closing zero, so the row with cbData 9 stays
// inside it.
const char kText[] = "04AF0207";

// The block's values are, in order, dwData, cbData and lpData.
struct BlockCase {
  const char* name;
  std::uintptr_t wParam;
  CopyDataBlock block;
  const char* sender;
  std::uint32_t dwData;
  std::size_t size;  // of the data, which starts at lpData when not empty
};

// cbData alone sets the length, whatever the text holds: 4 cuts it short and 9 includes the zero.
// A null lpData gives no data even when cbData says 8. Wider senders keep their low 32 bits, so -1
// becomes "FFFFFFFF".
const BlockCase kBlocks[] = {
    {"a_reply", 0x0001002A, {0, 8, kText}, "0001002A", 0, 8},
    {"cbdata_shorter_than_the_text", 0x2A, {0, 4, kText}, "0000002A", 0, 4},
    {"cbdata_with_the_zero", 0x2A, {0, 9, kText}, "0000002A", 0, 9},
    {"no_data_pointer", 0x2A, {0, 8, nullptr}, "0000002A", 0, 0},
    {"cbdata_zero", 0x2A, {0, 0, kText}, "0000002A", 0, 0},
    {"dwdata_kept", 0x2A, {7, 8, kText}, "0000002A", 7, 8},
    {"dwdata_low_32_bits",
     0x2A,
     {static_cast<std::uintptr_t>(0xFFFFFFFFu), 1, kText},
     "0000002A",
     0xFFFFFFFFu,
     1},
    {"zero_sender", 0, {0, 8, kText}, "", 0, 8},
    {"sender_low_32_bits", static_cast<std::uintptr_t>(-1), {0, 8, kText}, "FFFFFFFF", 0, 8},
};

class CopyDataUnpack : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CopyDataUnpack, GivesTheSendersClaimAndExactlyCbDataBytes) {
  const BlockCase& c = GetParam();
  const auto in = UnpackCopyData(c.wParam, &c.block);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->sender, c.sender);
  EXPECT_EQ(in->dwData, c.dwData);
  EXPECT_EQ(in->data.size(), c.size);
  if (c.size > 0) {
    // The same address means the data is a view into the sender's block, not a copy, so it is
    // valid only as long as that block.
    EXPECT_EQ(static_cast<const void*>(in->data.data()), c.block.lpData);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyDataUnpack, ::testing::ValuesIn(kBlocks),
                         [](const auto& row) { return std::string(row.param.name); });

// A missing block gives no message, unlike a block with a null lpData, which gives a message with
// empty data.
TEST(CopyDataUnpack, NoBlockIsNoMessage) {
  EXPECT_FALSE(UnpackCopyData(0x2A, nullptr).has_value());
}

}  // namespace
}  // namespace qel::host
