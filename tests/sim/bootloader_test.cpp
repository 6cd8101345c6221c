// The device's firmware side without sockets: its codec, its bootloader and the digest that
// proves its memory.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "sim/bootloader.h"
#include "sim/sha256.h"
#include "support/sim_client.h"

namespace qel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The last vector also covers a long input that ends on a block edge: 1,000,000 bytes are exactly
// 15,625 blocks of 64, so the padding takes a whole block of its own.
TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Bytes data(c.input.begin(), c.input.end());
    EXPECT_EQ(Sha256Hex(data), c.digest) << "length " << c.input.size();
  }
}

// Bytes 0, 1, 2, ... of lengths around the padding and block edges.
TEST(Sha256, BlockEdges) {
  struct Case {
    std::size_t length;
    const char* digest;
  };
  // Padding adds one marker byte and an 8-byte length. 55 + 1 + 8 = 64 just fills a block, while
  // 56 needs a second one; 119 and 120 repeat that edge one block later. 63, 64 and 65 step across
  // the end of the data block itself.
  const Case cases[] = {
      {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
      {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
  };
  for (const Case& c : cases) {
    Bytes data(c.length);
    for (std::size_t i = 0; i < c.length; ++i) data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(Sha256Hex(data), c.digest) << "length " << c.length;
  }
}

// A frame is 0F 0F, the payload, a check byte and a closing 04. The check is the negated low byte
// of the payload's sum, taken before escaping: 55 + AA + 55 = 154, and -54 gives AC. Any 04, 05 or
// 0F after the preamble gets a 05 in front, so a bare 04 can only be the end.
TEST(DeviceCodec, EncodesTheWireVectors) {
  struct Case {
    Bytes payload;
    Bytes frame;
  };
  const Case cases[] = {
      {{0x00, 0x02}, {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}},
      {{0x55, 0xAA, 0x55}, {0x0F, 0x0F, 0x55, 0xAA, 0x55, 0xAC, 0x04}},
      {{0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55},
       {0x0F, 0x0F, 0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55, 0x9C, 0x04}},
      {{0x00, 0x00}, {0x0F, 0x0F, 0x00, 0x00, 0x00, 0x04}},
      // Check byte 04 is escaped like any payload byte.
      {{0xFC}, {0x0F, 0x0F, 0xFC, 0x05, 0x04, 0x04}},
      {{0x04, 0x05, 0x0F}, {0x0F, 0x0F, 0x05, 0x04, 0x05, 0x05, 0x05, 0x0F, 0xE8, 0x04}},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeFrame(c.payload), c.frame);
}

// Stops at the first verdict, so the reader's body is still that of the frame just judged; bytes
// after it are not fed. kNone means the stream ran out before any frame ended.
FrameReader::Result FeedAll(FrameReader& r, const Bytes& bytes) {
  FrameReader::Result last = FrameReader::Result::kNone;
  for (std::uint8_t b : bytes) {
    last = r.Feed(b);
    if (last != FrameReader::Result::kNone) break;
  }
  return last;
}

TEST(DeviceCodec, ReaderRules) {
  struct Case {
    const char* what;
    Bytes stream;
    FrameReader::Result result;
    Bytes body;
  };
  using R = FrameReader::Result;
  // The body is what remains after unescaping, with the check byte still at its end. A frame is
  // good when the whole body sums to 0 in its low byte: 0F + F1 = 100 passes, 00 + 02 + FD = FF
  // does not. A bad frame's body stays readable too.
  const Case cases[] = {
      {"junk and a lone 0F before the preamble",
       {0x0F, 0x41, 0x0F, 0x0F, 0x01, 0xFF, 0x04},
       R::kGood,
       {0x01, 0xFF}},
      {"third 0F is body data", {0x0F, 0x0F, 0x0F, 0xF1, 0x04}, R::kGood, {0x0F, 0xF1}},
      {"escaped 05 and 04",
       {0x0F, 0x0F, 0x05, 0x05, 0x05, 0x04, 0xF7, 0x04},
       R::kGood,
       {0x05, 0x04, 0xF7}},
      {"empty body is good", {0x0F, 0x0F, 0x04}, R::kGood, {}},
      {"wrong check", {0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04}, R::kBad, {0x00, 0x02, 0xFD}},
  };
  for (const Case& c : cases) {
    FrameReader r;
    EXPECT_EQ(FeedAll(r, c.stream), c.result) << c.what;
    EXPECT_EQ(Bytes(r.Body().begin(), r.Body().end()), c.body) << c.what;
  }
}

TEST(DeviceCodec, RoundTripsEveryByteAndTheLongestRequest) {
  // Values 00 to FD, so the three escaped bytes are among them. With the check byte the body is
  // 255 long, a length the reader must still accept.
  Bytes payload(254);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  FrameReader r;
  ASSERT_EQ(FeedAll(r, EncodeFrame(payload)), FrameReader::Result::kGood);
  Bytes body(r.Body().begin(), r.Body().end());
  ASSERT_EQ(body.size(), 255u);
  EXPECT_EQ(Bytes(body.begin(), body.end() - 1), payload);
}

TEST(DeviceCodec, OverlongBodyIsBadAndTheNextFrameStillDecodes) {
  Bytes stream = EncodeFrame(Bytes(300, 0x11));
  Bytes next = EncodeFrame(Bytes{0x00, 0x02});
  stream.insert(stream.end(), next.begin(), next.end());
  FrameReader r;
  std::vector<FrameReader::Result> verdicts;
  // Fed by hand because FeedAll would stop at the first verdict. The count matters as much as the
  // verdicts: the tail of the overlong body must not be reported as a further frame, nor leave
  // bytes in the body of the next one.
  for (std::uint8_t b : stream) {
    if (auto v = r.Feed(b); v != FrameReader::Result::kNone) verdicts.push_back(v);
  }
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0], FrameReader::Result::kBad);
  EXPECT_EQ(verdicts[1], FrameReader::Result::kGood);
  EXPECT_EQ(Bytes(r.Body().begin(), r.Body().end()), (Bytes{0x00, 0x02, 0xFE}));
}

// The second argument spoils only the check, which lets the simulated device send a well-formed
// frame that its receiver must reject.
TEST(DeviceCodec, CheckOffsetMakesTheFrameFail) {
  FrameReader r;
  EXPECT_EQ(FeedAll(r, EncodeFrame(Bytes{0x00, 0x02}, 1)), FrameReader::Result::kBad);
}

using support::BlockWrite;

TEST(Bootloader, AnswersEachRequest) {
  struct Case {
    Bytes request;
    const char* name;
    std::optional<Bytes> reply;
  };
  // Addresses travel low byte first: 0x40C0 is C0 40 in the reply. The second byte of a block
  // write counts units of 32 data bytes, so 02 goes with 64. The 01 07 in the version reply are
  // the two values given to the constructor.
  const Case cases[] = {
      {{0x00, 0x02}, "read-version", Bytes{0x00, 0x02, 0x00, 0x00, 0x01, 0x07}},
      {BlockWrite(0x40C0, Bytes(64, 0xAB)), "write-block", Bytes{0x02, 0x02, 0xC0, 0x40}},
      // Erased memory: 0x4100 bytes of FF sum to 0x40FF00, low byte 0 -> check 0.
      {{0x01, 0x01, 0xFF, 0x40, 0x00}, "read-check", Bytes{0x01, 0x01, 0xFF, 0x40, 0x00}},
      {{0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55}, "write-stamp", Bytes{0x03, 0x03, 0x02, 0x0A}},
      {{0x00, 0x00}, "reset", std::nullopt},
      {{0x55, 0xAA, 0x55}, "opening", std::nullopt},
      // Near misses of real requests change nothing and get no answer.
      {{0x00, 0x02, 0x00}, "unknown", std::nullopt},
      {{0x02, 0x02, 0x00, 0x00, 0x01}, "unknown", std::nullopt},  // data shorter than 2 units
      {{0x02, 0x00, 0x00, 0x00}, "unknown", std::nullopt},        // zero units
      {{0x01, 0x01, 0xFF, 0x40}, "unknown", std::nullopt},
      {{0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x54}, "unknown", std::nullopt},
      {{0x7E}, "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new bootloader for each case, so the block write cannot disturb the erased memory that the
    // read-check case sums.
    Bootloader b(1, 7);
    Outcome o = b.Handle(c.request, Faults{});
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.reply, c.reply) << c.name;
  }
}

TEST(Bootloader, BlockWriteStoresAtItsAddressAndWrapsAtTheTop) {
  Bootloader b(1, 7);
  Bytes data(64);
  // The values 1 to 64 are all different and none is FF, so a shifted or partial write cannot pass
  // for the right data or for erased memory.
  std::iota(data.begin(), data.end(), std::uint8_t{1});
  b.Handle(BlockWrite(0x40C0, data), Faults{});
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.Memory().begin() + 0x40C0));
  // The block ends at 0x40C0 + 64 = 0x4100, so these are the bytes directly before and after it;
  // both must still be erased.
  EXPECT_EQ(b.Memory()[0x40BF], 0xFF);
  EXPECT_EQ(b.Memory()[0x4100], 0xFF);

  // 64 bytes at FFE0: 32 at the top, 32 wrapped to address 0; memory never grows.
  b.Handle(BlockWrite(0xFFE0, data), Faults{});
  EXPECT_EQ(b.Memory().size(), kMemorySize);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 32, b.Memory().begin() + 0xFFE0));
  EXPECT_TRUE(std::equal(data.begin() + 32, data.end(), b.Memory().begin()));
  EXPECT_EQ(b.Memory()[32], 0xFF);
}

TEST(Bootloader, CheckCoversMemoryUpToTheGivenEndInclusive) {
  Bootloader b(1, 7);
  Bytes block(64, 0x00);
  block[0] = 0x10;
  block[63] = 0x22;  // at address 63
  b.Handle(BlockWrite(0, block), Faults{});
  b.Handle(BlockWrite(64, Bytes(64, 0x00)), Faults{});
  struct Case {
    std::uint16_t end;
    std::uint8_t check;
  };
  // The check is the negated low byte of the sum: 0x10 gives F0, and 0x10 + 0x22 = 0x32 gives CE.
  // The second block clears addresses 64 to 127, which makes 128 the first FF; the sum is then
  // 0x131 and the check CF.
  const Case cases[] = {
      {0, 0xF0},                                      // memory[0] only
      {62, 0xF0},                                     // memory[63] not yet included
      {63, 0xCE},                                     // -(0x10 + 0x22)
      {127, 0xCE},                                    // zeros add nothing
      {128, static_cast<std::uint8_t>(0xCE - 0xFF)},  // first erased byte
  };
  for (const Case& c : cases) {
    Outcome o = b.Handle(Bytes{0x01, 0x01, static_cast<std::uint8_t>(c.end),
                               static_cast<std::uint8_t>(c.end >> 8), 0x00},
                         Faults{});
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ((*o.reply)[4], c.check) << "end " << c.end;
    // The value computed directly must agree with the one sent in the reply's fifth byte.
    EXPECT_EQ(b.CheckOver(c.end), c.check);
  }
  Faults wrong;
  wrong.wrongCheck = true;
  Outcome o = b.Handle(Bytes{0x01, 0x01, 63, 0, 0}, wrong);
  EXPECT_NE((*o.reply)[4], 0xCE);
}

// The stamp outlives a reset, and from then on the version read reports it, 02 0A, in place of the
// constructor's 1 and 7.
TEST(Bootloader, StampAndResetAndReplyQuirks) {
  Bootloader b(1, 7);
  b.Handle(Bytes{0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55}, Faults{});
  EXPECT_EQ(b.Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));
  Outcome reset = b.Handle(Bytes{0x00, 0x00}, Faults{});
  EXPECT_TRUE(reset.isReset);
  EXPECT_EQ(b.ResetCount(), 1);
  EXPECT_EQ(b.Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));
  EXPECT_EQ(*b.Handle(Bytes{0x00, 0x02}, Faults{}).reply,
            (Bytes{0x00, 0x02, 0x00, 0x00, 0x02, 0x0A}));

  // Faults are passed with each call, so the same bootloader can misbehave from here on. Both are
  // set at once, yet the opening's echo still starts with 55: the replaced first byte applies to
  // the block-write reply alone.
  Faults f;
  f.writeReplyFirstByte = 0x7F;
  f.replyToOpening = true;
  EXPECT_EQ((*b.Handle(BlockWrite(0, Bytes(64, 0)), f).reply)[0], 0x7F);
  EXPECT_EQ(b.Handle(Bytes{0x55, 0xAA, 0x55}, f).reply, (Bytes{0x55, 0xAA, 0x55}));
}

}  // namespace
}  // namespace qel::sim
