// What the workflow relies on of its link, checked on the link thread (against a raw device
// on a private virtual bus, on real time) and on the scripted link that the workflow's tests
// put in its place (on virtual time), so the two cannot drift apart. Bounds on the real side
// only catch a hang.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "d2xx/virtual_bus.h"
#include "link/USBTread.h"
#include "link/frame.h"
#include "scripted_link.h"
#include "support/socket_device.h"
#include "ui/fake_toolkit.h"

namespace qel::link {
namespace {

using namespace std::chrono_literals;
using support::Bytes;

// So a device seen within the bound proves that its arrival ended the link's wait, not the
// wait's own bound.
static_assert(support::kDeviceHang < std::chrono::milliseconds(kIdleWaitBoundMs));

Bytes Frame(const Bytes& payload) {
  std::array<std::uint8_t, kMaxFrame> out{};
  const EncodeResult r = EncodeFrame(payload, out);
  EXPECT_TRUE(r.ok());
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size));
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The link thread and a device whose every byte the test writes.
class ThreadSide {
 public:
  ThreadSide() { std::filesystem::create_directories(d2xx::VirtualBusDir()); }
  Link& L() { return link_; }
  int Notified() const { return notified_.load(); }
  void Plug() {
    dev_.Plug();
    ASSERT_TRUE(dev_.Accept());
    ASSERT_TRUE(Until([&] { return link_.DeviceIsOpen(); }));
  }
  void Unplug() { dev_.Unplug(); }
  // The device comes on the bus; a link still looking for it opens it.
  void Attach() {
    dev_.Plug();
    dev_.Accept("OPEN\n", 200ms);  // none comes from a stopped link
  }
  void Send(const Bytes& bytes) { dev_.Send(bytes); }
  // The next request the device received is this one.
  void ExpectWritten(const Bytes& payload) {
    EXPECT_EQ(dev_.Receive(Frame(payload).size()), Frame(payload));
  }
  void ExpectNothingWritten() { EXPECT_TRUE(dev_.Receive(1, 100ms).empty()); }
  // The link closed the device and opened it again.
  void ExpectReopened() {
    ASSERT_TRUE(dev_.WaitHangUp());
    ASSERT_TRUE(dev_.Accept());
    ASSERT_TRUE(Until([&] { return link_.DeviceIsOpen(); }));
  }
  void Pass(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }
  template <class Pred>
  bool Until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::atomic<int> notified_{0};
  support::SocketDevice dev_{std::string(kDeviceDescription) + ".sock"};
  USBThread link_{[this] { notified_.fetch_add(1); }};
};

// The scripted link and its device, silent unless the test sends.
class ScriptedSide {
 public:
  ScriptedSide() {
    device_.SetPlugged(false);
    device_.SetRows({{"", 0, support::Nothing()}});
  }
  Link& L() { return *link_; }
  int Notified() const { return notified_; }
  void Plug() {
    device_.SetPlugged(true);
    ASSERT_TRUE(Until([&] { return link_->DeviceIsOpen(); }));
  }
  void Unplug() { device_.SetPlugged(false); }
  void Attach() { device_.SetPlugged(true); }
  void Send(const Bytes& bytes) { device_.Send(bytes); }
  void ExpectWritten(const Bytes& payload) {
    ASSERT_TRUE(Until([&] { return device_.Requests().size() > seen_; }));
    EXPECT_EQ(device_.Requests()[seen_++].payload, payload);
  }
  void ExpectNothingWritten() {
    tk_.AdvanceBy(100);
    EXPECT_EQ(device_.Requests().size(), seen_);
  }
  void ExpectReopened() {
    ASSERT_TRUE(Until([&] { return !link_->DeviceIsOpen(); }));
    ASSERT_TRUE(Until([&] { return link_->DeviceIsOpen(); }));
  }
  void Pass(std::chrono::milliseconds span) { tk_.AdvanceBy(static_cast<unsigned>(span.count())); }
  template <class Pred>
  bool Until(Pred pred) {
    return tk_.RunUntil(pred, 5s);
  }

 private:
  ui::FakeToolkit tk_{ui::FakeTime::kVirtual};
  support::ScriptedDevice device_{tk_.Clock()};
  int notified_ = 0;
  std::unique_ptr<Link> link_ = device_.Factory()([this] { ++notified_; });
  std::size_t seen_ = 0;
};

template <class Side>
class LinkContract : public ::testing::Test {
 protected:
  // Started with the device plugged in and a first request through.
  void StartOpen() {
    side_.L().Start();
    side_.Plug();
    side_.L().PlaceRequest(kFirst);
    side_.ExpectWritten(kFirst);
  }
  bool Take(std::size_t* length = nullptr) {
    return side_.Until([&] { return side_.L().TakeReply(reply_, length ? length : &length_); });
  }

  static inline const Bytes kFirst{0x00, 0x02};
  Side side_;
  std::array<std::uint8_t, kRxBufSize> reply_{};
  std::size_t length_ = 0;
};

using Sides = ::testing::Types<ThreadSide, ScriptedSide>;
class SideNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, ThreadSide> ? "thread" : "scripted";
  }
};
TYPED_TEST_SUITE(LinkContract, Sides, SideNames);

TYPED_TEST(LinkContract, ARequestPlacedWhileTheDeviceIsAbsentIsWrittenOnceItOpens) {
  auto& s = this->side_;
  s.L().Start();
  const Bytes request = {0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55};
  s.L().PlaceRequest(request);
  s.Pass(50ms);
  EXPECT_TRUE(s.L().TxRequestRaised());
  EXPECT_FALSE(s.L().DeviceIsOpen());
  s.Plug();
  s.ExpectWritten(request);
  EXPECT_TRUE(s.Until([&] { return !s.L().TxRequestRaised(); }));
  s.ExpectNothingWritten();  // once, not again
}

TYPED_TEST(LinkContract, AGoodFrameIsHandedOverOnceWithItsBodyLength) {
  struct Row {
    const char* name;
    Bytes stream;
    std::size_t length;  // payload and check byte
  } rows[] = {
      {"noise before the preamble",
       Cat({0x41, 0x0F, 0x42}, Frame({0x00, 0x02, 0x00, 0x00, 0x01, 0x07})), 7},
      {"version reply, check byte 0", Frame({0x00, 0x02, 0x00, 0x00, 0x01, 0xFD}), 7},
      {"body of 3 bytes", Frame({0x00, 0x02}), 3},
      {"escaped check byte", Frame({0xFC}), 2},
      {"empty frame", {0x0F, 0x0F, 0x04}, 0},
      {"body filling the slot", Frame(Bytes(kRxBufSize - 1, 0x00)), kRxBufSize},
      // The zero fill cannot tell where a body ended whose last bytes are zero: the length can.
      {"payload of zeros", Frame(Bytes(9, 0x00)), 10},
  };
  auto& s = this->side_;
  this->StartOpen();
  int notified = s.Notified();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A longer body first, so that a stale length or fill shows.
    s.Send(Frame(Bytes(20, 0x11)));
    std::size_t length = 99;
    ASSERT_TRUE(this->Take(&length));
    ASSERT_EQ(length, 21u);
    s.Send(r.stream);
    length = 99;
    ASSERT_TRUE(this->Take(&length));
    EXPECT_EQ(length, r.length);
    for (std::size_t i = r.length; i < kRxBufSize; ++i) ASSERT_EQ(this->reply_[i], 0) << i;
    if (r.length > 0) {
      EXPECT_EQ(CheckByte(std::span(this->reply_.data(), r.length)), 0);
    }
    EXPECT_FALSE(s.L().RxReadyRaised());
    EXPECT_FALSE(s.L().TakeReply(this->reply_, &length));  // taken once
    notified += 2;
    EXPECT_EQ(s.Notified(), notified);
  }
}

TYPED_TEST(LinkContract, PlacingARequestLowersAStaleReply) {
  auto& s = this->side_;
  this->StartOpen();
  s.Send(Frame({0x00, 0x02, 0x00, 0x00, 0x01, 0x07}));
  ASSERT_TRUE(s.Until([&] { return s.L().RxReadyRaised(); }));
  s.L().PlaceRequest(this->kFirst);
  EXPECT_FALSE(s.L().RxReadyRaised());
  s.ExpectWritten(this->kFirst);
}

TYPED_TEST(LinkContract, ABadFrameIsNoReplyAndTheDeviceIsOpenedAgain) {
  const std::pair<const char*, Bytes> rows[] = {
      {"wrong check", {0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04}},
      {"body longer than the reply slot", Frame(Bytes(kRxBufSize, 0x01))},
  };
  auto& s = this->side_;
  this->StartOpen();
  for (const auto& [name, stream] : rows) {
    SCOPED_TRACE(name);
    s.Send(stream);
    s.ExpectReopened();
    EXPECT_FALSE(s.L().RxReadyRaised());
    // The reopened link serves as before.
    s.L().PlaceRequest(this->kFirst);
    s.ExpectWritten(this->kFirst);
    s.Send(Frame({0x00, 0x02, 0x00, 0x00, 0x02, 0x0A}));
    ASSERT_TRUE(this->Take());
    EXPECT_EQ(this->reply_[4], 0x02);
    EXPECT_EQ(this->reply_[5], 0x0A);
  }
}

TYPED_TEST(LinkContract, ARequestPendingAcrossAnUnplugIsWrittenOnTheReplug) {
  auto& s = this->side_;
  this->StartOpen();
  s.Send({0x0F, 0x0F, 0x00, 0x02, 0x00});  // a frame cut short
  s.Pass(20ms);
  s.Unplug();
  ASSERT_TRUE(s.Until([&] { return !s.L().DeviceIsOpen(); }));
  const Bytes request = {0x01, 0x01, 0x00, 0x41, 0x00};
  s.L().PlaceRequest(request);
  s.Pass(50ms);
  EXPECT_TRUE(s.L().TxRequestRaised());
  s.Plug();
  s.ExpectWritten(request);
  // Nothing of the cut frame is left in the decoder.
  s.Send(Frame({0x01, 0x01, 0x00, 0x41, 0x5A}));
  ASSERT_TRUE(this->Take());
  EXPECT_EQ(this->reply_[0], 0x01);
  EXPECT_EQ(this->reply_[4], 0x5A);
}

TYPED_TEST(LinkContract, ARequestIsWrittenBetweenTheBytesOfAFrame) {
  auto& s = this->side_;
  this->StartOpen();
  s.Send({0x0F, 0x0F, 0x00});  // the rest of the frame is late
  s.Pass(20ms);
  const Bytes request = {0x00, 0x00};
  s.L().PlaceRequest(request);
  s.ExpectWritten(request);
  s.Send({0x02, 0xFE, 0x04});
  ASSERT_TRUE(this->Take());
  EXPECT_EQ(this->reply_[1], 0x02);
  EXPECT_EQ(this->reply_[2], 0xFE);
}

TYPED_TEST(LinkContract, ARequestIsCutToTheSlotAndAnEmptyOneIsIgnored) {
  auto& s = this->side_;
  this->StartOpen();
  s.L().PlaceRequest({});
  EXPECT_FALSE(s.L().TxRequestRaised());
  s.ExpectNothingWritten();
  const Bytes longer(kTxBufSize + 10, 0x07);
  s.L().PlaceRequest(longer);
  s.ExpectWritten(Bytes(kTxBufSize, 0x07));
}

TYPED_TEST(LinkContract, AStopDropsARequestNotYetTaken) {
  auto& s = this->side_;
  s.L().Start();
  s.L().PlaceRequest(this->kFirst);  // nothing attached: it cannot be taken
  s.Pass(20ms);
  s.L().Stop();
  s.L().Stop();  // again: nothing more happens
  EXPECT_FALSE(s.L().DeviceIsOpen());
  EXPECT_TRUE(s.L().TxRequestRaised());
  // The device that comes now is never opened, and the request never reaches it.
  s.Attach();
  s.ExpectNothingWritten();
  EXPECT_FALSE(s.L().DeviceIsOpen());
}

}  // namespace
}  // namespace qel::link
