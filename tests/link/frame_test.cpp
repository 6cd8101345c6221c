// Frame codec: the wire vectors, the decoder's state rules and a round-trip property.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace qel::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer holds the longest possible frame, so only the payload's length can make encoding
// fail. The result is cut to the size reported, without the unused rest of the buffer.
Bytes Encode(const Bytes& payload) {
  std::array<std::uint8_t, kMaxFrame> out{};
  EncodeResult r = EncodeFrame(payload, out);
  EXPECT_TRUE(r.ok());
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size));
}

// Feeds the stream and returns each byte's verdict.
std::vector<DecodeResult> FeedAll(FrameDecoder& d, const Bytes& stream) {
  // One entry per byte, so verdicts[i] belongs to stream[i] and a test can check where a frame
  // ended.
  std::vector<DecodeResult> verdicts;
  for (std::uint8_t b : stream) verdicts.push_back(d.Feed(b));
  return verdicts;
}

struct EncodeCase {
  const char* name;
  Bytes payload;
  Bytes frame;
};

// A frame is 0F 0F, the payload, a check byte and the end byte 04. The check makes the sum of
// payload and check zero modulo 256: 55 + AA + 55 is 0x154, so the check is 0x100 - 0x54 = 0xAC.
// Any 04, 05 or 0F in the payload or the check gets a 05 in front; the opening pair and the end
// byte do not.
TEST(EncodeFrame, GoldenVectors) {
  const EncodeCase cases[] = {
      {"version read", {0x00, 0x02}, {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04}},
      {"alternating bits", {0x55, 0xAA, 0x55}, {0x0F, 0x0F, 0x55, 0xAA, 0x55, 0xAC, 0x04}},
      {"no escapes, check 9C",
       {0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55},
       {0x0F, 0x0F, 0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55, 0x9C, 0x04}},
      {"reset request", {0x00, 0x00}, {0x0F, 0x0F, 0x00, 0x00, 0x00, 0x04}},
      {"check 04 escaped", {0xFC}, {0x0F, 0x0F, 0xFC, 0x05, 0x04, 0x04}},
      {"check 05 escaped", {0xFB}, {0x0F, 0x0F, 0xFB, 0x05, 0x05, 0x04}},
      {"check 0F escaped", {0xF1}, {0x0F, 0x0F, 0xF1, 0x05, 0x0F, 0x04}},
      // 05 + 0F + 04 + 10 = 0x28, check 0xD8.
      {"special payload bytes",
       {0x05, 0x0F, 0x04, 0x10},
       {0x0F, 0x0F, 0x05, 0x05, 0x05, 0x0F, 0x05, 0x04, 0x10, 0xD8, 0x04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.payload), c.frame);
  }
}

TEST(EncodeFrame, RejectsInvalidLengthsWithoutTouchingOutput) {
  const Bytes empty;
  const Bytes tooLong(kMaxPayload + 1, 0x11);
  std::array<std::uint8_t, kMaxFrame> out;
  // A fill that is not zero makes any write show, including a write of zeros.
  out.fill(0xEE);

  EncodeResult r = EncodeFrame(empty, out);
  EXPECT_EQ(r.status, EncodeStatus::kEmpty);
  EXPECT_EQ(r.size, 0u);
  r = EncodeFrame(tooLong, out);
  EXPECT_EQ(r.status, EncodeStatus::kTooLong);
  EXPECT_EQ(r.size, 0u);
  for (std::uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

TEST(EncodeFrame, LongestFrameFillsTheBufferExactly) {
  // 251 x 04 + 3 x 05 sums to 0x0B (mod 256): every byte and the check (05) are escaped.
  Bytes p(251, 0x04);
  p.resize(254, 0x05);  // not insert({...}): GCC 12 warns falsely on that at -O2
  ASSERT_EQ(p.size(), kMaxPayload);
  ASSERT_EQ(CheckByte(p), 0x05);
  Bytes frame = Encode(p);
  // The size is 2 for the opening pair, 2 * 254 for the escaped payload, 2 for the escaped check
  // and 1 for the end byte, 513 in all. An encoder that reserved less would fail here first.
  EXPECT_EQ(frame.size(), kMaxFrame);
  EXPECT_EQ(frame.back(), kEnd);
}

// ---- Decoder state rules ----

struct DecodeCase {
  const char* name;
  Bytes stream;          // fed in one go; the last byte gives the verdict
  DecodeResult verdict;  // of the last byte
  Bytes body;            // stored bytes after the stream
};

// Two 0F in a row open a frame, and from then on only 04 and 05 are special until the frame ends.
// Bytes are stored without their escapes, and the check byte is stored with them, so a good body
// sums to zero: 0F + F1 = 0x100. An empty body sums to zero too and is therefore good.
TEST(FrameDecoder, StateRules) {
  const DecodeCase cases[] = {
      {"resync on second preamble pair",
       {0x0F, 0x41, 0x0F, 0x0F, 0x01, 0x01, 0xFE, 0x04},
       DecodeResult::kGood,
       {0x01, 0x01, 0xFE}},
      {"third 0F is the first body byte",
       {0x0F, 0x0F, 0x0F, 0xF1, 0x04},
       DecodeResult::kGood,
       {0x0F, 0xF1}},
      {"raw 0F inside a body is data",
       {0x0F, 0x0F, 0x01, 0x0F, 0x0F, 0xE1, 0x04},
       DecodeResult::kGood,
       {0x01, 0x0F, 0x0F, 0xE1}},
      {"05 05 stores one 05",
       {0x0F, 0x0F, 0x05, 0x05, 0xFB, 0x04},
       DecodeResult::kGood,
       {0x05, 0xFB}},
      {"05 04 stores 04 without ending",
       {0x0F, 0x0F, 0x05, 0x04, 0xFC},
       DecodeResult::kNone,
       {0x04, 0xFC}},
      {"05 04 body then end",
       {0x0F, 0x0F, 0x05, 0x04, 0xFC, 0x04},
       DecodeResult::kGood,
       {0x04, 0xFC}},
      {"empty body is good", {0x0F, 0x0F, 0x04}, DecodeResult::kGood, {}},
      {"bad sum",
       {0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04},
       DecodeResult::kCheckError,
       {0x00, 0x02, 0xFD}},
      {"end byte while hunting is noise", {0x04, 0x0F, 0x04, 0x0F}, DecodeResult::kNone, {}},
      {"escape while hunting is noise",
       {0x05, 0x0F, 0x0F, 0x10, 0xF0, 0x04},
       DecodeResult::kGood,
       {0x10, 0xF0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    auto verdicts = FeedAll(d, c.stream);
    EXPECT_EQ(verdicts.back(), c.verdict);
    // No earlier byte finished a frame.
    for (std::size_t i = 0; i + 1 < verdicts.size(); ++i)
      EXPECT_EQ(verdicts[i], DecodeResult::kNone);
    // The body must still be readable after the verdict, even when the check failed.
    EXPECT_EQ(Bytes(d.Body().begin(), d.Body().end()), c.body);
  }
}

TEST(FrameDecoder, BytesAfterBodyStayZeroAcrossFrames) {
  FrameDecoder d;
  // A long good body first, then a short one: the store must not show the old tail.
  Bytes longFrame = Encode(Bytes(40, 0x33));
  FeedAll(d, longFrame);
  // The 41 bytes of the first body are still stored here, and Reset has to clear them: the second
  // body overwrites only the first three.
  d.Reset();
  auto v = FeedAll(d, Encode({0x00, 0x02}));
  ASSERT_EQ(v.back(), DecodeResult::kGood);
  const auto& store = d.Store();
  EXPECT_EQ(store[0], 0x00);
  EXPECT_EQ(store[1], 0x02);
  EXPECT_EQ(store[2], 0xFE);
  for (std::size_t i = 3; i < store.size(); ++i) ASSERT_EQ(store[i], 0) << "at " << i;
}

TEST(FrameDecoder, FeedAfterVerdictStartsFreshHunt) {
  FrameDecoder d;
  // Neither 0x21 nor the check byte of this payload, 0x22, needs an escape, so the frame is
  // exactly 34 bytes long and its end byte sits at index 33.
  Bytes stream = Encode(Bytes(30, 0x21));
  Bytes second = Encode({0x00, 0x02});
  stream.insert(stream.end(), second.begin(), second.end());
  auto v = FeedAll(d, stream);
  EXPECT_EQ(v[29 + 4], DecodeResult::kGood);  // 2 + 30 + check + end - 1
  EXPECT_EQ(v.back(), DecodeResult::kGood);
  // No Reset was called between the frames. The decoder itself has to drop the old 31-byte body
  // when it is fed again, or its tail would show up behind these three bytes.
  EXPECT_EQ(Bytes(d.Body().begin(), d.Body().end()), (Bytes{0x00, 0x02, 0xFE}));
  for (std::size_t i = 3; i < kBodyStore; ++i) ASSERT_EQ(d.Store()[i], 0) << "at " << i;
}

struct OversizeCase {
  const char* name;
  std::size_t bodyBytes;  // payload + check, unescaped
  DecodeResult verdict;
};

TEST(FrameDecoder, BodyLongerThanStoreIsCheckError) {
  const OversizeCase cases[] = {
      {"exactly fills the store", kBodyStore, DecodeResult::kGood},
      {"one byte too many", kBodyStore + 1, DecodeResult::kCheckError},
      {"longest request", kMaxPayload + 1, DecodeResult::kCheckError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte less than the body, because the encoder adds the check. The value 0x01 needs no
    // escape, and escapes would not take room in the store anyway.
    Bytes payload(c.bodyBytes - 1, 0x01);
    Bytes frame = Encode(payload);
    FrameDecoder d;
    DecodeResult last = DecodeResult::kNone;
    std::size_t verdicts = 0;
    for (std::uint8_t b : frame) {
      DecodeResult r = d.Feed(b);
      if (r != DecodeResult::kNone) {
        last = r;
        ++verdicts;
        break;  // the link stops reading the frame here
      }
    }
    // The loop stops at the first verdict, so this catches a frame that ended without any.
    EXPECT_EQ(verdicts, 1u);
    EXPECT_EQ(last, c.verdict);
    EXPECT_LE(d.Body().size(), kBodyStore);
  }
}

// An oversized body is refused at once, without waiting for an end byte that may never come. The
// extra byte is not stored, so the body stays at kBodyStore bytes.
TEST(FrameDecoder, OversizeVerdictComesAtFirstByteThatDoesNotFit) {
  FrameDecoder d;
  FeedAll(d, {0x0F, 0x0F});
  for (std::size_t i = 0; i < kBodyStore; ++i) ASSERT_EQ(d.Feed(0x01), DecodeResult::kNone);
  EXPECT_EQ(d.Feed(0x01), DecodeResult::kCheckError);
  EXPECT_EQ(d.Body().size(), kBodyStore);
}

// ---- Round trip ----

TEST(FrameRoundTrip, RandomPayloadsDecodeToPayloadPlusCheck) {
  // The fixed seed repeats the same payloads from run to run, so the iteration number in a failure
  // message leads back to the same case.
  std::mt19937 rng(20261220);
  // Bias towards the special bytes so that escapes are frequent.
  const std::uint8_t specials[] = {kPreamble, kEscape, kEnd};
  std::uniform_int_distribution<int> byteDist(0, 255);
  std::uniform_int_distribution<int> pick(0, 3);
  // One byte is left free in the store for the check; a longer payload would end in a check error
  // instead of a good frame.
  std::uniform_int_distribution<std::size_t> lenDist(1, kBodyStore - 1);
  std::size_t escapedChecks = 0;
  for (int iter = 0; iter < 5000; ++iter) {
    Bytes p(lenDist(rng));
    for (auto& b : p) {
      int k = pick(rng);
      // Values 0 to 2 pick a special byte and 3 picks a random one, so about three quarters of the
      // bytes need an escape.
      b = k < 3 ? specials[k] : static_cast<std::uint8_t>(byteDist(rng));
    }
    // Every few iterations force a check byte that needs escaping.
    if (iter % 5 == 0) {
      std::uint8_t want = specials[iter % 3];
      // Raising the last byte by some amount lowers the check by the same amount, modulo 256. For
      // the payload 01 the check is FF; to get 04, the byte becomes 01 + FF - 04 = FC, whose check
      // is 04.
      p.back() = static_cast<std::uint8_t>(p.back() + CheckByte(p) - want);
      ASSERT_EQ(CheckByte(p), want);
    }
    if (IsSpecial(CheckByte(p))) ++escapedChecks;

    Bytes frame = Encode(p);
    // Noise before the frame must not matter (no 0F in it: that could open a frame early).
    Bytes stream = {0x04, 0x05, 0x41};
    stream.insert(stream.end(), frame.begin(), frame.end());

    // A new decoder for each iteration, so a failure cannot come from state left by an earlier
    // frame.
    FrameDecoder d;
    auto v = FeedAll(d, stream);
    ASSERT_EQ(v.back(), DecodeResult::kGood) << "iteration " << iter;
    Bytes expected = p;
    // The decoder hands back the check byte along with the payload, both without escapes.
    expected.push_back(CheckByte(p));
    ASSERT_EQ(Bytes(d.Body().begin(), d.Body().end()), expected) << "iteration " << iter;
  }
  // The forced iterations alone give 5000 / 5 = 1000, so passing takes at least one special check
  // byte that came up by chance.
  EXPECT_GT(escapedChecks, 1000u);
}

}  // namespace
}  // namespace qel::link
