/*
 * Exercises LoadImage and VerifyPair in process, first on the committed QEL.bin and QEL.chk, then
 * on small buffers built in memory. LoadImage turns an optional image and check text into an
 * image, its size and a check byte. VerifyPair judges size, then check text, then byte sum, and
 * reports the first rule that is broken. The sum belongs to VerifyPair alone: LoadImage accepts a
 * well-formed check text even if the image does not add up with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>

#include "firmware/firmware.h"

namespace qel::firmware {
namespace {

// Binary mode keeps the "\r\n" of the check text intact. A file that cannot be opened records a
// failure but does not stop the test, and the caller goes on with an empty buffer.
buffer ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return buffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

buffer Bytes(std::string_view s) {
  return buffer(s.begin(), s.end());
}

TEST(EmbeddedImage, CommittedPairHasTheDesignedFacts) {
  const buffer hex = ReadFile(QEL_FIRMWARE_DIR "/QEL.bin");
  const buffer chk = ReadFile(QEL_FIRMWARE_DIR "/QEL.chk");
  EXPECT_EQ(chk, Bytes("04\r\n"));

  const LoadResult r = LoadImage(hex, chk);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.ImageSize, 16640);
  EXPECT_EQ(r.Image.size(), 16640u);
  EXPECT_EQ(r.Image, hex);
  EXPECT_EQ(std::count(r.Image.begin(), r.Image.end(), 0xFF), 12628);
  EXPECT_EQ(r.CheckByte, 4);
  // The unsigned start value makes the sum run in unsigned, where 16640 bytes of at most 255
  // cannot overflow. The remainder 0xFC (252) plus the check byte 4 gives 256, so the pair sums to
  // 0 mod 256.
  const unsigned sum = std::accumulate(r.Image.begin(), r.Image.end(), 0u);
  EXPECT_EQ(sum % 256, 0xFCu);
  EXPECT_EQ((sum + r.CheckByte) % 256, 0u);
  EXPECT_EQ(VerifyPair(hex, chk).rule, PairRule::Ok);
}

TEST(EmbeddedImage, CodeFirstThenErasedFlash) {
  const buffer hex = ReadFile(QEL_FIRMWARE_DIR "/QEL.bin");
  ASSERT_EQ(hex.size(), 16640u);
  // All the erased bytes form one tail: the code part holds no 0xFF.
  const auto firstErased = std::find(hex.begin(), hex.end(), 0xFF);
  // 16640 - 12628 = 4012, so the code occupies offsets 0 to 4011 and the first 0xFF sits at 4012.
  EXPECT_EQ(firstErased - hex.begin(), 16640 - 12628);
  EXPECT_TRUE(std::all_of(firstErased, hex.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(EmbeddedImage, VersionIsTwoPointTen) {
  EXPECT_EQ(LoadVersionMajor, 2);
  EXPECT_EQ(LoadVersionMinor, 10);
}

// An item set to nullopt is absent, which is a different case from one that is present but empty.
struct LoadCase {
  const char* name;
  std::optional<buffer> hex;
  std::optional<buffer> chk;
  bool ok;
  int checkByte;  // when ok
};

TEST(LoadImage, MissingItemsAndCheckTexts) {
  // An all-zero image fits only check byte 0x00, yet texts such as "7f" must load too, because
  // loading does not test the sum.
  const buffer image(64, 0x00);
  const LoadCase cases[] = {
      {"missing image", std::nullopt, Bytes("04\r\n"), false, 0},
      {"missing check", image, std::nullopt, false, 0},
      {"both missing", std::nullopt, std::nullopt, false, 0},
      {"empty check text", image, Bytes(""), false, 0},
      {"one character", image, Bytes("4"), false, 0},
      {"digit then CR", image, Bytes("4\r"), false, 0},
      {"not hexadecimal", image, Bytes("G1"), false, 0},
      {"second not hexadecimal", image, Bytes("1G"), false, 0},
      {"leading space", image, Bytes(" 4"), false, 0},
      {"sign", image, Bytes("+4"), false, 0},
      {"marker in text", image, Bytes("$4"), false, 0},
      {"designed text", image, Bytes("04\r\n"), true, 0x04},
      {"exactly two characters", image, Bytes("7f"), true, 0x7F},
      {"lower case", image, Bytes("fc"), true, 0xFC},
      {"upper case", image, Bytes("FC"), true, 0xFC},
      {"mixed case", image, Bytes("aB"), true, 0xAB},
      {"rest is not read", image, Bytes("00garbage"), true, 0x00},
      {"highest", image, Bytes("FF\r\n"), true, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadResult r = LoadImage(c.hex, c.chk);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.CheckByte, c.checkByte);
      EXPECT_EQ(r.ImageSize, 64);
      EXPECT_EQ(r.Image, image);
      EXPECT_TRUE(r.error.empty());
    } else {
      // A refused load hands out nothing, even when the image itself was supplied, as in "missing
      // check".
      EXPECT_FALSE(r.error.empty());
      EXPECT_TRUE(r.Image.empty());
      EXPECT_EQ(r.ImageSize, 0);
    }
  }
}

TEST(LoadImage, ErrorNamesTheItem) {
  EXPECT_NE(LoadImage(std::nullopt, Bytes("04")).error.find("Hex"), std::string::npos);
  EXPECT_NE(LoadImage(buffer(64), std::nullopt).error.find("Chk"), std::string::npos);
  EXPECT_NE(LoadImage(buffer(64), Bytes("G1")).error.find("Chk"), std::string::npos);
}

struct VerifyCase {
  const char* name;
  buffer image;
  buffer chk;
  PairRule rule;
};

// A block summing to `sum` mod 256.
buffer Blocks(std::size_t blocks, std::uint8_t sum) {
  buffer b(blocks * kBlockSize, 0x00);
  // Only the first byte carries the sum, so it does not depend on the number of blocks. With zero
  // blocks there is no byte to set.
  if (!b.empty()) b[0] = sum;
  return b;
}

TEST(VerifyPair, RulesInOrder) {
  // "size before check text" breaks two rules at once and so pins the order. In the sum cases,
  // 0xFC + 0x03 = 0xFF misses by one, and 0xFC + 0xFC leaves 0xF8, while 0x01 + 0xFF wraps to 0.
  const VerifyCase cases[] = {
      {"empty image", {}, Bytes("00"), PairRule::Size},
      {"not a multiple of 64", buffer(100, 0), Bytes("00"), PairRule::Size},
      {"one byte short", buffer(63, 0), Bytes("00"), PairRule::Size},
      {"one byte over", buffer(65, 0), Bytes("00"), PairRule::Size},
      {"largest", Blocks(1024, 0x01), Bytes("FF"), PairRule::Ok},
      {"one block too many", Blocks(1025, 0x00), Bytes("00"), PairRule::Size},
      {"size before check text", buffer(10, 0), Bytes("zz"), PairRule::Size},
      {"bad check text", Blocks(1, 0), Bytes("x0"), PairRule::CheckText},
      {"short check text", Blocks(1, 0), Bytes("0"), PairRule::CheckText},
      {"sum off by one", Blocks(1, 0xFC), Bytes("03"), PairRule::Sum},
      {"check text not complemented", Blocks(1, 0xFC), Bytes("FC"), PairRule::Sum},
      {"sum holds", Blocks(2, 0xFC), Bytes("04\r\n"), PairRule::Ok},
      {"zero sum, zero check", Blocks(1, 0), Bytes("00"), PairRule::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PairVerdict v = VerifyPair(c.image, c.chk);
    EXPECT_EQ(v.rule, c.rule) << v.error;
    EXPECT_EQ(v.error.empty(), c.rule == PairRule::Ok);
  }
}

}  // namespace
}  // namespace qel::firmware
