// The link thread against the simulated bootloader: whole exchanges through the real driver
// layer, and the device's own faults the link must recover from.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/USBTread.h"
#include "sim/devsim.h"

namespace qel::link {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Reply = std::array<std::uint8_t, kRxBufSize>;

constexpr auto kHang = 5s;

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = kHang) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

const Bytes kVersionRead = {0x00, 0x02};

class DevsimLinkTest : public ::testing::Test {
 protected:
  // A fresh device with these faults and a fresh link that has opened it.
  void Plug(const sim::Faults& faults = {}) {
    link.reset();
    dev.reset();
    sim::Options o;
    o.faults = faults;
    dev = std::make_unique<sim::Device>(o);
    std::string error;
    ASSERT_TRUE(dev->Plug(&error)) << error;
    link = std::make_unique<USBThread>(ReplyNotify{});
    link->Start();
    ASSERT_TRUE(WaitUntil([&] { return link->DeviceIsOpen(); }));
  }

  // Places the request and waits for a reply the way the window does; false on no reply.
  bool Exchange(const Bytes& request, Reply& reply) {
    link->PlaceRequest(request);
    return WaitUntil([&] { return link->TakeReply(reply); });
  }

  std::unique_ptr<sim::Device> dev;
  std::unique_ptr<USBThread> link;  // after dev: stopped and closed before the device goes
};

TEST_F(DevsimLinkTest, VersionReadAndBlockWriteRoundTrip) {
  Plug();
  Reply reply{};
  ASSERT_TRUE(Exchange(kVersionRead, reply));
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{0x00, 0x02, 0x00, 0x00, 1, 7}));

  // A block full of the bytes that need stuffing, at address 0x0040.
  Bytes write = {0x02, 0x02, 0x40, 0x00};
  Bytes data;
  for (int i = 0; i < 64; ++i)
    data.push_back(std::array<std::uint8_t, 4>{0x04, 0x05, 0x0F, 0x10}[i % 4]);
  write.insert(write.end(), data.begin(), data.end());
  ASSERT_TRUE(Exchange(write, reply));
  EXPECT_EQ(reply[0], 0x02);
  const auto memory = dev->Memory();
  EXPECT_EQ(Bytes(memory.begin() + 0x40, memory.begin() + 0x80), data);

  const auto requests = dev->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name, "read-version");
  EXPECT_EQ(requests[1].name, "write-block");
}

struct ReopenCase {
  const char* name;
  sim::Faults faults;
};

// A reply that fails its check, and a body too long for the reply slot in front of the first
// reply: either one closes the device, raises no RxReady, and the link serves again.
TEST_F(DevsimLinkTest, BadReplyReopensAndRaisesNothing) {
  sim::Faults corrupt;
  corrupt.corruptReplyN = 1;
  sim::Faults oversized;
  oversized.oversizedFrame = true;
  for (const ReopenCase& c :
       {ReopenCase{"corrupt check", corrupt}, ReopenCase{"oversized", oversized}}) {
    SCOPED_TRACE(c.name);
    Plug(c.faults);
    link->PlaceRequest(kVersionRead);
    ASSERT_TRUE(WaitUntil([&] { return dev->ConnectionCount() >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return link->DeviceIsOpen(); }));
    EXPECT_FALSE(link->RxReadyRaised());
    Reply reply{};
    ASSERT_TRUE(Exchange(kVersionRead, reply));
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_EQ(reply[5], 7);
  }
}

TEST_F(DevsimLinkTest, GarbageBeforeRepliesIsSkipped) {
  sim::Faults f;
  f.garbageBeforeFrames = true;
  Plug(f);
  Reply reply{};
  ASSERT_TRUE(Exchange(kVersionRead, reply));
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{0x00, 0x02, 0x00, 0x00, 1, 7}));
  EXPECT_EQ(dev->ConnectionCount(), 1);
}

}  // namespace
}  // namespace qel::link
