// The link thread against raw virtual devices on a private bus: each test scripts the exact
// bytes the device sends and checks what the link writes back. Bounds are generous and only
// catch hangs; no test depends on how fast anything happens. What the workflow relies on of
// any link (requests, replies, bad frames, unplugs) is checked on this thread and on the
// scripted link together, in tests/app/link_contract_test.cpp; here is what only the thread has.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "d2xx/virtual_bus.h"
#include "link/USBTread.h"
#include "link/frame.h"
#include "support/socket_device.h"

namespace qel::link {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using support::SocketDevice;

constexpr auto kHang = 5s;  // only ever reached when something is stuck
// So a test that sees something within kHang proves that an event ended the link's idle wait,
// not the wait's own bound.
static_assert(kHang < std::chrono::milliseconds(kIdleWaitBoundMs));

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = kHang) {
  const auto deadline = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Bytes Frame(const Bytes& payload) {
  std::array<std::uint8_t, kMaxFrame> out{};
  EncodeResult r = EncodeFrame(payload, out);
  EXPECT_TRUE(r.ok());
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size));
}

const Bytes kVersionRead = {0x00, 0x02};

// Plugs the device, waits for the link to open it and proves the link is serving (past its
// reset of the receive queue) by a request that comes through.
void OpenAndSync(USBThread& link, SocketDevice& dev) {
  dev.Plug();
  ASSERT_TRUE(dev.Accept());
  link.PlaceRequest(kVersionRead);
  ASSERT_EQ(dev.Receive(6), Frame(kVersionRead));
  ASSERT_TRUE(link.DeviceIsOpen());
}

class USBThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(d2xx::VirtualBusDir()); }

  // What the reply notify saw: how often it ran, and the nice value of the thread it ran on.
  std::atomic<int> notified{0};
  std::atomic<int> notifyNice{-100};
  USBThread link{[this] {
    notifyNice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
    notified.fetch_add(1, std::memory_order_relaxed);
  }};
};

TEST_F(USBThreadTest, GoodFrameFillsReplySlotAndNotifies) {
  link.Start();
  SocketDevice dev("QEL USB Interface.sock");
  OpenAndSync(link, dev);

  // Noise before the preamble and a stuffed check byte: payload FC has check 04.
  Bytes stream = {0x41, 0x0F, 0x42};
  const Bytes frame = Frame({0x00, 0x02, 0x00, 0x00, 0x01, 0x07, 0xFC});
  stream.insert(stream.end(), frame.begin(), frame.end());
  dev.Send(stream);
  ASSERT_TRUE(WaitUntil([&] { return link.RxReadyRaised(); }));
  std::array<std::uint8_t, kRxBufSize> reply{};
  ASSERT_TRUE(link.TakeReply(reply));
  EXPECT_FALSE(link.RxReadyRaised());
  const Bytes body = {0x00, 0x02, 0x00, 0x00,
                      0x01, 0x07, 0xFC, CheckByte(Bytes{0x00, 0x02, 0x00, 0x00, 0x01, 0x07, 0xFC})};
  EXPECT_TRUE(std::equal(body.begin(), body.end(), reply.begin()));
  for (std::size_t i = body.size(); i < reply.size(); ++i) ASSERT_EQ(reply[i], 0) << i;
  EXPECT_EQ(notified.load(), 1);
  EXPECT_FALSE(link.TakeReply(reply));  // taken once
  // The notify runs on the link thread, one nice step below this one.
  const int ownNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (ownNice < 19) {
    EXPECT_EQ(notifyNice.load(), ownNice + 1);
  }
}

TEST_F(USBThreadTest, EmptyGoodFrameLeavesReplySlotAllZeros) {
  link.Start();
  SocketDevice dev("QEL USB Interface.sock");
  OpenAndSync(link, dev);
  std::array<std::uint8_t, kRxBufSize> reply{};

  // A long body first, so that zeros are proof of a whole-slot copy.
  dev.Send(Frame(Bytes(200, 0x77)));
  ASSERT_TRUE(WaitUntil([&] { return link.TakeReply(reply); }));
  ASSERT_EQ(reply[199], 0x77);

  dev.Send({0x0F, 0x0F, 0x04});
  ASSERT_TRUE(WaitUntil([&] { return link.TakeReply(reply); }));
  for (std::size_t i = 0; i < reply.size(); ++i) ASSERT_EQ(reply[i], 0) << i;
  EXPECT_TRUE(link.DeviceIsOpen());
}

TEST_F(USBThreadTest, OtherDescriptionsAreNeverOpened) {
  link.Start();
  SocketDevice a("Other Serial Converter.sock");
  SocketDevice b("QEL USB Interface 2@A1.sock");  // a prefix match is not a match
  a.Plug();
  b.Plug();
  std::this_thread::sleep_for(200ms);  // many search and open rounds
  EXPECT_FALSE(link.DeviceIsOpen());
  EXPECT_FALSE(a.ConnectionPending());
  EXPECT_FALSE(b.ConnectionPending());

  // Still searching: the right device plugged in beside them is opened.
  SocketDevice dev("QEL USB Interface@7.sock");
  dev.Plug();
  ASSERT_TRUE(dev.Accept());
  EXPECT_TRUE(WaitUntil([&] { return link.DeviceIsOpen(); }));
}

TEST_F(USBThreadTest, HeldDeviceIsRetriedAndOpenedWhenFree) {
  link.Start();
  SocketDevice dev("QEL USB Interface.sock");
  dev.Plug();
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(dev.Accept("BUSY\n")) << "attempt " << attempt;
    EXPECT_FALSE(link.DeviceIsOpen());
  }
  ASSERT_TRUE(dev.Accept("OPEN\n"));
  EXPECT_TRUE(WaitUntil([&] { return link.DeviceIsOpen(); }));
}

// The link is waiting for bytes on a quiet line: the placement itself ends that wait. The gaps
// put the placement inside the wait and just around its start.
TEST_F(USBThreadTest, RequestPlacedWhileQueueIsQuietIsWrittenAtOnce) {
  link.Start();
  SocketDevice dev("QEL USB Interface.sock");
  OpenAndSync(link, dev);
  for (const auto gap : {30ms, 0ms, 1ms, 5ms}) {
    SCOPED_TRACE(gap.count());
    std::this_thread::sleep_for(gap);
    const Bytes request = {0x02, 0x00, static_cast<std::uint8_t>(gap.count())};
    link.PlaceRequest(request);
    EXPECT_EQ(dev.Receive(Frame(request).size()), Frame(request));
  }
  // After a reply too: the 5 ms pause, then the wait, and a request placed during the wait.
  dev.Send(Frame({0x02, 0x00}));
  ASSERT_TRUE(WaitUntil([&] { return link.RxReadyRaised(); }));
  std::this_thread::sleep_for(30ms);
  link.PlaceRequest(kVersionRead);
  EXPECT_EQ(dev.Receive(6), Frame(kVersionRead));
}

// After a good frame the link pauses 5 ms before it writes again, even when the request is
// already waiting: placed from the reply notify, before the pause begins, so its wake is left
// over for the link's next wait, the request reaches the device no sooner than 5 ms after the
// frame left it. (A lower bound only: a late write on a busy machine is no fault.)
TEST_F(USBThreadTest, RequestPlacedOnTheReplyWaitsOutThePause) {
  const Bytes request = {0x02, 0x00, 0x07};
  std::atomic<USBThread*> placeOnReply{nullptr};
  USBThread t{[&] {
    if (USBThread* self = placeOnReply.exchange(nullptr)) self->PlaceRequest(request);
  }};
  t.Start();
  SocketDevice dev("QEL USB Interface.sock");
  OpenAndSync(t, dev);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    placeOnReply = &t;
    const auto sent = Clock::now();
    dev.Send(Frame({0x02, 0x00}));
    EXPECT_EQ(dev.Receive(Frame(request).size()), Frame(request));
    EXPECT_GE(Clock::now() - sent, 5ms);
    EXPECT_EQ(placeOnReply.load(), nullptr);  // placed from the notify, not later
  }
  t.Stop();
}

// The close path relies on this: once the request is taken, Stop does not lose it.
TEST_F(USBThreadTest, RequestTakenBeforeStopIsWritten) {
  link.Start();
  SocketDevice dev("QEL USB Interface.sock");
  OpenAndSync(link, dev);
  const Bytes reset = {0x00, 0x00};
  link.PlaceRequest(reset);
  ASSERT_TRUE(WaitUntil([&] { return !link.TxRequestRaised(); }));
  link.Stop();
  EXPECT_EQ(dev.Receive(6), Frame(reset));
}

// Stop must end the thread from each of its waits, each far longer than the hang bound.
TEST_F(USBThreadTest, StopEndsPromptlyFromEveryWait) {
  enum class Where { kSearching, kEmptyQueue, kInsideFrame };
  for (Where where : {Where::kSearching, Where::kEmptyQueue, Where::kInsideFrame}) {
    SCOPED_TRACE(static_cast<int>(where));
    USBThread t{{}};
    t.Start();
    SocketDevice dev("QEL USB Interface.sock");
    if (where != Where::kSearching) {
      OpenAndSync(t, dev);
      if (where == Where::kInsideFrame) dev.Send({0x0F, 0x0F, 0x01});
    }
    std::this_thread::sleep_for(20ms);
    const auto begin = Clock::now();
    t.Stop();
    EXPECT_LT(Clock::now() - begin, kHang);
    EXPECT_FALSE(t.Started());
    EXPECT_FALSE(t.DeviceIsOpen());
    if (where != Where::kSearching) {
      EXPECT_TRUE(dev.WaitHangUp());  // the device was closed
    }
  }
}

// The developer trace: one line per open, close (with its reason), frame written and frame
// received, each stamped with the monotonic clock.
TEST(LinkTraceTest, TraceFileHasOneLinePerEvent) {
  const std::string path = d2xx::VirtualBusDir() + "/link.trace";
  std::filesystem::create_directories(d2xx::VirtualBusDir());
  std::filesystem::remove(path);  // the trace appends
  ASSERT_EQ(setenv("QEL_LINK_TRACE", path.c_str(), 1), 0);
  {
    USBThread t{{}};
    unsetenv("QEL_LINK_TRACE");  // read once, when the thread is made
    t.Start();
    SocketDevice dev("QEL USB Interface.sock");
    OpenAndSync(t, dev);
    dev.Send({0x41, 0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04});  // noise, then a good frame
    ASSERT_TRUE(WaitUntil([&] { return t.RxReadyRaised(); }));
    dev.Send({0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04});  // wrong check
    ASSERT_TRUE(dev.WaitHangUp());
    ASSERT_TRUE(dev.Accept());
    ASSERT_TRUE(WaitUntil([&] { return t.DeviceIsOpen(); }));
    dev.Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !t.DeviceIsOpen(); }));
    dev.Plug();
    ASSERT_TRUE(dev.Accept());
    ASSERT_TRUE(WaitUntil([&] { return t.DeviceIsOpen(); }));
    t.Stop();
  }

  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> events;
  long long last = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char* rest = nullptr;
    const long long us = std::strtoll(line, &rest, 10);
    ASSERT_NE(rest, line) << line;
    EXPECT_GE(us, last) << line;  // monotonic
    last = us;
    std::string event(rest + 1);
    if (!event.empty() && event.back() == '\n') event.pop_back();
    events.push_back(event);
  }
  std::fclose(f);
  const std::vector<std::string> expected = {
      "open QEL USB Interface",
      "tx 0F 0F 00 02 FE 04",
      "rx good 41 0F 0F 00 02 FE 04",
      "rx check-error 0F 0F 00 02 FD 04",
      "close check error (-4)",
      "open QEL USB Interface",
      "close queue query failed (-1): FT_IO_ERROR",
      "open QEL USB Interface",
      "close stop",
  };
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace qel::link
