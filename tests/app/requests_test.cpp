// Request payloads, reply tests, version text and window centring, by table.
#include "app/requests.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qel::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The request builders return arrays of different lengths. As vectors they fit one row type, and
// EXPECT_EQ then compares the length as well as the bytes.
template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Byte i is (7 + i) mod 256. Neighbouring bytes differ, so a block copied one byte off fails the
// comparison; the pattern repeats after 256 bytes.
Bytes TestImage(std::size_t size) {
  Bytes image(size);
  std::iota(image.begin(), image.end(), std::uint8_t{7});
  return image;
}

// A check request carries the size minus one, low byte first: 16640 gives 0x40FF, sent as FF 40.
// The minus one is what lets 65536 fit in two bytes, as FF FF.
TEST(Payloads, FixedRequests) {
  struct Row {
    const char* name;
    Bytes got;
    Bytes want;
  } rows[] = {
      {"opening", ToBytes(kOpeningPayload), {0x55, 0xAA, 0x55}},
      {"read version", ToBytes(kReadVersPayload), {0x00, 0x02}},
      {"reset", ToBytes(kResetPayload), {0x00, 0x00}},
      {"check over the embedded image",
       ToBytes(ReadCheckPayload(16640)),
       {0x01, 0x01, 0xFF, 0x40, 0x00}},
      {"check over one block", ToBytes(ReadCheckPayload(64)), {0x01, 0x01, 0x3F, 0x00, 0x00}},
      {"check over 64 KiB", ToBytes(ReadCheckPayload(65536)), {0x01, 0x01, 0xFF, 0xFF, 0x00}},
      {"stamp 2.10", ToBytes(WriteVersPayload(2, 10)), {0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55}},
      {"stamp 1.7", ToBytes(WriteVersPayload(1, 7)), {0x03, 0x03, 0xFD, 0x00, 0x01, 0x07, 0x55}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(Payloads, WriteMemCarriesTheBlockAtItsAddress) {
  const Bytes image = TestImage(16640);
  // The last block starts at 16640 - 64 = 16576 = 0x40C0, so its address goes out as C0 40. Four
  // header bytes and 64 data bytes make 68.
  const Bytes last = WriteMemPayload(image, 16576, 64);
  ASSERT_EQ(last.size(), 68u);
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 4), (Bytes{0x02, 0x02, 0xC0, 0x40}));
  EXPECT_EQ(Bytes(last.begin() + 4, last.end()), Bytes(image.end() - 64, image.end()));

  const Bytes first = WriteMemPayload(image, 0, 64);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x02, 0x02, 0x00, 0x00}));
  EXPECT_EQ(first[4], image[0]);
  // Only the low 16 bits of the address go out.
  const Bytes high = WriteMemPayload(TestImage(70000), 65536 + 128, 64);
  // 65536 + 128 is 0x10080; cut to 16 bits it is 0x0080, the same address bytes as for offset 128.
  EXPECT_EQ(high[2], 0x80);
  EXPECT_EQ(high[3], 0x00);
}

// The payload keeps its full 68 bytes however little image is left. With 100 bytes and a block at
// 64, 36 come from the image and the other 28 are 0xFF.
TEST(Payloads, WriteMemNeverReadsPastTheImage) {
  const Bytes image = TestImage(100);
  const Bytes p = WriteMemPayload(image, 64, 64);
  ASSERT_EQ(p.size(), 68u);
  for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(p[4 + i], image[64 + i]) << i;
  for (std::size_t i = 36; i < 64; ++i) EXPECT_EQ(p[4 + i], 0xFF) << "past the end " << i;
  const Bytes empty = WriteMemPayload({}, 0, 64);
  EXPECT_EQ(empty.size(), 68u);
}

// Bytes after head stay zero. head must not be longer than ReplyBody, since std::copy does not
// check the room.
ReplyBody Body(std::initializer_list<std::uint8_t> head) {
  ReplyBody b{};
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

TEST(ReplyTests, Table) {
  struct Row {
    const char* name;
    ReplyBody body;
    bool vers, write, check;
  } rows[] = {
      {"version reply", Body({0x00, 0x02, 0x11, 0x22, 0x01, 0x07, 0xC5}), true, false, false},
      {"version reply, wrong second byte", Body({0x00, 0x03}), false, false, false},
      {"all zeros (the empty frame)", Body({}), false, false, false},
      {"write reply", Body({0x02, 0xFE}), false, true, false},
      {"check reply with the embedded check", Body({0x01, 0x00, 0x00, 0x00, 0x04, 0xFB}), false,
       false, true},
      {"check reply with another check", Body({0x01, 0x00, 0x00, 0x00, 0x05}), false, false, false},
      {"check value right but first byte wrong", Body({0x02, 0x00, 0x00, 0x00, 0x04}), false, true,
       false},
  };
  // Each body goes through all three tests, so a row also shows which replies are not mistaken for
  // another kind. The last row fails as a check reply yet passes as a write reply, because it
  // starts with 0x02.
  for (const Row& r : rows) {
    EXPECT_EQ(ReadVersOk(r.body), r.vers) << r.name;
    EXPECT_EQ(WriteMemOk(r.body), r.write) << r.name;
    EXPECT_EQ(ReadCheckOk(r.body, 0x04), r.check) << r.name;
  }
}

// The version sits at offsets 4 and 5 with the check byte after it, so 7 bytes is the shortest
// body that carries one. In a 6-byte body offset 5 is the check byte, and 0xFD there would read as
// version 1.253.
TEST(ReplyTests, AVersionReplyCarriesTheVersionOnlyWhenItsBodyReachesPastIt) {
  // Each body as received: payload, then its check byte. Only its length decides.
  struct Row {
    const char* name;
    Bytes body;
    bool carried;
  } rows[] = {
      {"empty frame", {}, false},
      {"body of 3 bytes (0.0)", {0x00, 0x02, 0xFE}, false},
      {"body of 5 bytes (254.0)", {0x00, 0x02, 0x00, 0x00, 0xFE}, false},
      {"body of 6 bytes (1.253)", {0x00, 0x02, 0x00, 0x00, 0x01, 0xFD}, false},
      {"body of 7 bytes, 1.7", {0x00, 0x02, 0x00, 0x00, 0x01, 0x07, 0xF6}, true},
      // Its zero check byte looks like the slot's fill; the length tells them apart.
      {"body of 7 bytes, 1.253 with check byte 0",
       {0x00, 0x02, 0x00, 0x00, 0x01, 0xFD, 0x00},
       true},
      {"body of 8 bytes, 2.10", {0x00, 0x02, 0x00, 0x00, 0x02, 0x0A, 0x33, 0xBF}, true},
      {"body filling the slot", Bytes(protocol::kReplyStore, 0x00), true},
  };
  for (const Row& r : rows) EXPECT_EQ(ReadVersCarriesVersion(r.body.size()), r.carried) << r.name;
}

TEST(VersionText, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(VersionText(2, 10), "2.10");
  EXPECT_EQ(VersionText(1, 7), "1.7");
  EXPECT_EQ(VersionText(0, 0), "0.0");
  EXPECT_EQ(VersionText(255, 255), "255.255");
}

// A partly filled last block counts as a whole one, so 65 bytes need 2. Zero and negative sizes
// give no blocks.
TEST(Blocks, CountCoversEveryImageByte) {
  EXPECT_EQ(BlockCount(16640), 260);
  EXPECT_EQ(BlockCount(64), 1);
  EXPECT_EQ(BlockCount(65), 2);
  EXPECT_EQ(BlockCount(65536), 1024);
  EXPECT_EQ(BlockCount(0), 0);
  EXPECT_EQ(BlockCount(-5), 0);
}

// Only exact halves go to the even neighbour: 2.5 gives 2, while 2.5001 gives 3.
TEST(Centring, RoundsHalvesToEven) {
  struct Row {
    double value;
    int want;
  } rows[] = {{0.5, 0},   {1.5, 2},   {2.5, 2},    {3.5, 4},    {-0.5, 0},
              {-1.5, -2}, {-2.5, -2}, {2.4999, 2}, {2.5001, 3}, {7.0, 7}};
  for (const Row& r : rows) EXPECT_EQ(RoundHalfEven(r.value), r.want) << r.value;

  struct Centre {
    int screen, window, want;
  } centres[] = {
      {1080, 301, 390},  // 540 - 150.5 = 389.5 -> 390 (even)
      {1080, 299, 390},  // 540 - 149.5 = 390.5 -> 390 (even)
      {1920, 352, 784},  // exact
      {1081, 300, 390},  // 540.5 - 150 = 390.5 -> 390
      {1083, 300, 392},  // 541.5 - 150 = 391.5 -> 392
      {200, 300, -50},   // a window larger than the screen
  };
  // Rounding comes once, after the subtraction. Halving 1083 and 300 as integers first would give
  // 541 - 150 = 391 instead of 392. A negative offset is kept, not clamped to 0.
  for (const Centre& c : centres)
    EXPECT_EQ(CentreOffset(c.screen, c.window), c.want) << c.screen << " " << c.window;
}

// Unsigned subtraction works modulo 2^32, so a start of 0xFFFFFF00 and a present tick of 0x100 are
// 0x200 apart although the later number is smaller.
TEST(Ticks, WrapNeitherEndsNorStretchesAWait) {
  EXPECT_EQ(TicksSince(0xFFFFFF00u, 0x00000100u), 0x200u);
  EXPECT_EQ(TicksSince(100, 1100), 1000u);
  EXPECT_EQ(TicksSince(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
}

}  // namespace
}  // namespace qel::app
