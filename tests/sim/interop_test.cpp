// The device's own codec against the loader's (link/frame.h): every frame one side builds must
// decode on the other, so the simulator cannot agree with itself and still miss the loader.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "link/frame.h"
#include "sim/bootloader.h"

namespace qel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the stream until the decoder gives its first verdict and leaves later bytes unread. kNone
// means the stream ended without one. The caller passes the decoder in, so it can read Body()
// afterwards.
link::DecodeResult DecodeWithLink(const Bytes& stream, link::FrameDecoder& d) {
  for (std::uint8_t b : stream) {
    if (auto r = d.Feed(b); r != link::DecodeResult::kNone) return r;
  }
  return link::DecodeResult::kNone;
}

TEST(Interop, LoaderDecodesEveryDeviceReply) {
  Bootloader boot(1, 7);
  Faults f;
  // Without this switch the opening gets no reply, and the check on o.reply below would fail.
  f.replyToOpening = true;
  Bytes block{0x02, 0x02, 0x05, 0x0F};  // address bytes that need escaping
  // The data runs from 3 to 255 in steps of 4, so it also contains 0x0F, at i = 3.
  for (int i = 0; i < 64; ++i) block.push_back(static_cast<std::uint8_t>(i * 4 + 3));
  const Bytes requests[] = {{0x55, 0xAA, 0x55},
                            {0x00, 0x02},
                            block,
                            {0x01, 0x01, 0xFF, 0x40, 0x00},
                            {0x03, 0x03, 0xFD, 0x00, 0x04, 0x05, 0x55}};
  for (const Bytes& req : requests) {
    Outcome o = boot.Handle(req, f);
    ASSERT_TRUE(o.reply) << o.name;
    // The link decoder keeps the check byte at the end of Body(), so it is added to the expected
    // payload.
    Bytes expected = *o.reply;
    expected.push_back(link::CheckByte(*o.reply));

    link::FrameDecoder d;
    ASSERT_EQ(DecodeWithLink(EncodeFrame(*o.reply), d), link::DecodeResult::kGood) << o.name;
    EXPECT_EQ(Bytes(d.Body().begin(), d.Body().end()), expected) << o.name;

    link::FrameDecoder corrupt;
    EXPECT_EQ(DecodeWithLink(EncodeFrame(*o.reply, 1), corrupt), link::DecodeResult::kCheckError)
        << o.name;
  }
}

TEST(Interop, LoaderRejectsTheOversizedBody) {
  link::FrameDecoder d;
  // An overlong body gets the same verdict as a wrong check byte.
  EXPECT_EQ(DecodeWithLink(EncodeFrame(Bytes(259, 0x11)), d), link::DecodeResult::kCheckError);
}

TEST(Interop, DeviceDecodesEveryLoaderRequest) {
  // Holds 0x00 to 0xFD once each, so bytes that need escaping, such as 0x05 and 0x0F, are among
  // them.
  Bytes every(254);
  std::iota(every.begin(), every.end(), std::uint8_t{0});
  const Bytes requests[] = {{0x55, 0xAA, 0x55}, {0x00, 0x02}, {0xFC}, {0x00, 0x00}, every};
  for (const Bytes& req : requests) {
    std::array<std::uint8_t, link::kMaxFrame> frame{};
    link::EncodeResult enc = link::EncodeFrame(req, frame);
    ASSERT_TRUE(enc.ok());
    FrameReader r;
    FrameReader::Result verdict = FrameReader::Result::kNone;
    for (std::size_t i = 0; i < enc.size && verdict == FrameReader::Result::kNone; ++i) {
      verdict = r.Feed(frame[i]);
    }
    ASSERT_EQ(verdict, FrameReader::Result::kGood) << "size " << req.size();
    // The device's reader also keeps the check byte last, so it is cut off before comparing.
    EXPECT_EQ(Bytes(r.Body().begin(), r.Body().end() - 1), req);
  }
}

}  // namespace
}  // namespace qel::sim
