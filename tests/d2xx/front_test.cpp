// The driver front (reads, waits, wakes, registration) over a scripted backend, and the
// driver contract over it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "d2xx/backend.h"
#include "d2xx/d2xx.h"
#include "driver_contract.h"
#include "scripted_backend.h"

namespace qel::d2xx::testing {
namespace {

// A backend of its own per test with one device, opened; the device's description is the
// test's name, so no test reaches another's device.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<ScriptedBackend>();
    RegisterBackend(backend_);
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dev_ = std::make_shared<ScriptedDevice>(name_);
    backend_->Plug(dev_);
    ASSERT_EQ(FT_OpenEx(name_.c_str(), FT_OPEN_BY_DESCRIPTION, &h_), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h_, 100, 100), FT_OK);
  }
  void TearDown() override {
    FT_Close(h_);
    backend_->RemoveAll();
  }

  DWORD Queue() {
    DWORD q = 0xFFFFFFFFu;
    EXPECT_EQ(FT_GetQueueStatus(h_, &q), FT_OK);
    return q;
  }

  std::shared_ptr<ScriptedBackend> backend_;
  std::shared_ptr<ScriptedDevice> dev_;
  std::string name_;
  FT_HANDLE h_ = nullptr;
};

TEST_F(Front, ReadsWaitUpToTheirTimeout) {
  struct Case {
    const char* what;
    DWORD timeoutMs;
    Bytes now;
    Bytes later;  // sent 30 ms into the read
    Bytes want;
  } cases[] = {
      {"zero timeout takes what is there", 0, {9}, {}, {9}},
      {"zero timeout with nothing there", 0, {}, {}, {}},
      {"bytes arriving during the read complete it", 2000, {1}, {2, 3}, {1, 2, 3}},
      {"nothing arrives: the read ends empty", 50, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(FT_SetTimeouts(h_, c.timeoutMs, 100), FT_OK);
    if (!c.now.empty()) dev_->Send(c.now);
    std::jthread late;
    if (!c.later.empty()) {
      late = std::jthread([&] {
        std::this_thread::sleep_for(milliseconds(30));
        dev_->Send(c.later);
      });
    }
    auto start = Clock::now();
    EXPECT_EQ(ReadBytes(h_, static_cast<DWORD>(c.want.size() + (c.later.empty() ? 1 : 0))), c.want);
    EXPECT_LT(Clock::now() - start, kHangBound);
  }
}

TEST_F(Front, WriteReportsWhatWentOutAndAShortWriteIsNoDeparture) {
  Bytes frame = {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04};
  DWORD written = 0;
  EXPECT_EQ(FT_Write(h_, frame.data(), 6, &written), FT_OK);
  EXPECT_EQ(written, 6u);
  dev_->LimitWrites(2);  // as a write that timed out part-way
  EXPECT_EQ(FT_Write(h_, frame.data(), 6, &written), FT_IO_ERROR);
  EXPECT_EQ(written, 2u);
  dev_->LimitWrites(-1);
  EXPECT_EQ(Queue(), 0u);  // still open
  EXPECT_EQ(FT_Write(h_, frame.data(), 6, &written), FT_OK);
  EXPECT_EQ(dev_->Written().size(), 14u);
}

// What the contract cannot see: a reset also purges what waits below the front, in the port.
TEST_F(Front, ResetPurgesThePortBelowTheBuffer) {
  dev_->Send({1, 2});
  ASSERT_EQ(Queue(), 2u);  // in the front's buffer now
  dev_->Send({3});         // and one below it
  EXPECT_EQ(FT_ResetDevice(h_), FT_OK);
  EXPECT_EQ(dev_->Purges(), 1);
  EXPECT_EQ(Queue(), 0u);
}

// Bytes of the fill that saw the departure come before the failure, even when the device
// left before the front had counted them.
TEST_F(Front, BytesOfTheFillThatSawTheDepartureAreDeliveredFirst) {
  dev_->Send({7, 8});
  dev_->Unplug();
  EXPECT_EQ(Queue(), 2u);
  EXPECT_EQ(ReadBytes(h_, 2), (Bytes{7, 8}));
  DWORD q = 0;
  EXPECT_EQ(FT_GetQueueStatus(h_, &q), FT_IO_ERROR);
}

// The link drops the wake its own request left once it takes the request: the next wait is
// not ended by it, and a wake that comes after the drop still ends a wait at once.
TEST_F(Front, ADroppedWakeNoLongerEndsAWaitALaterOneDoes) {
  WakeRxWait(h_);
  DropRxWake(h_);
  auto start = Clock::now();
  EXPECT_EQ(WaitForRx(h_, 300), FT_OK);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_EQ(dev_->Interrupts(), 0);  // dropping touches only the front's flag

  DropRxWake(h_);  // with nothing kept: no effect on what follows
  WakeRxWait(h_);
  start = Clock::now();
  EXPECT_EQ(WaitForRx(h_, 10000), FT_OK);
  EXPECT_LT(Clock::now() - start, kHangBound);

  // A wake during the wait that follows a drop.
  const int fills = dev_->Fills();
  std::jthread other([&] {
    while (dev_->Fills() == fills) std::this_thread::sleep_for(milliseconds(1));
    WakeRxWait(h_);
  });
  DropRxWake(h_);
  start = Clock::now();
  EXPECT_EQ(WaitForRx(h_, 10000), FT_OK);
  EXPECT_LT(Clock::now() - start, kHangBound);
}

TEST_F(Front, OnlyAWakeDuringAWaitInterruptsThePort) {
  WakeRxWait(h_);  // no wait runs: kept in the front, the port is not bothered
  EXPECT_EQ(dev_->Interrupts(), 0);
  EXPECT_EQ(WaitForRx(h_, 10000), FT_OK);
  EXPECT_EQ(dev_->Interrupts(), 0);

  std::jthread other([&] {
    // Until the wait has reached the port.
    while (dev_->Fills() == 0) std::this_thread::sleep_for(milliseconds(1));
    WakeRxWait(h_);
  });
  auto start = Clock::now();
  EXPECT_EQ(WaitForRx(h_, 10000), FT_OK);
  EXPECT_LT(Clock::now() - start, kHangBound);
  other.join();
  EXPECT_EQ(dev_->Interrupts(), 1);
}

// A wake that races the start of a wait is never lost: each round's wait ends long before
// its bound, whichever side comes first.
TEST_F(Front, AWakeRacingTheWaitsStartIsNeverLost) {
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> go{false};
    std::jthread other([&] {
      while (!go.load()) {
      }
      WakeRxWait(h_);
    });
    go.store(true);
    auto start = Clock::now();
    EXPECT_EQ(WaitForRx(h_, 10000), FT_OK);
    ASSERT_LT(Clock::now() - start, kHangBound) << "round " << round;
    other.join();
    // A wake that came after this wait had ended is kept for the next: take it.
    (void)WaitForRx(h_, 0);
  }
}

TEST_F(Front, WaitForRxReturnsAtOnceWhenBytesAreBuffered) {
  dev_->Send({1, 2});
  ASSERT_EQ(ReadBytes(h_, 1), Bytes{1});  // one left in the front's buffer
  int fills = dev_->Fills();
  EXPECT_EQ(WaitForRx(h_, 10000), FT_OK);
  EXPECT_EQ(dev_->Fills(), fills);  // not even asked the port
}

TEST(FrontHandles, UnknownHandlesAreRefused) {
  FT_HANDLE madeUp = reinterpret_cast<FT_HANDLE>(std::uintptr_t{0xDEADBEEF});
  EXPECT_EQ(WaitForRx(madeUp, 10), FT_INVALID_HANDLE);
  EXPECT_EQ(WaitForRx(nullptr, 10), FT_INVALID_HANDLE);
  WakeRxWait(madeUp);  // nothing to wake, and no harm
  WakeRxWait(nullptr);
}

TEST(FrontRegistration, EarlierBackendsAreSearchedFirstAndAllAreCounted) {
  auto first = std::make_shared<ScriptedBackend>();
  auto second = std::make_shared<ScriptedBackend>();
  DWORD before = Count();
  RegisterBackend(first);
  RegisterBackend(second);
  auto a = std::make_shared<ScriptedDevice>("registration order");
  auto b = std::make_shared<ScriptedDevice>("registration order");
  second->Plug(b);
  first->Plug(a);
  EXPECT_EQ(Count(), before + 2);

  FT_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(FT_OpenEx("registration order", FT_OPEN_BY_DESCRIPTION, &h1), FT_OK);
  ASSERT_EQ(FT_OpenEx("registration order", FT_OPEN_BY_DESCRIPTION, &h2), FT_OK);
  EXPECT_EQ(FT_OpenEx("registration order", FT_OPEN_BY_DESCRIPTION, &h3), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(FT_OpenEx("not attached", FT_OPEN_BY_DESCRIPTION, &h3), FT_DEVICE_NOT_FOUND);
  std::uint8_t byte = 1;
  DWORD n = 0;
  ASSERT_EQ(FT_Write(h1, &byte, 1, &n), FT_OK);
  EXPECT_EQ(a->Written(), Bytes{1});  // the first handle is the first backend's device
  EXPECT_TRUE(b->Written().empty());
  EXPECT_EQ(FT_Close(h1), FT_OK);
  EXPECT_EQ(FT_Close(h2), FT_OK);
  // Closing frees them for the next open.
  ASSERT_EQ(FT_OpenEx("registration order", FT_OPEN_BY_DESCRIPTION, &h3), FT_OK);
  EXPECT_EQ(FT_Close(h3), FT_OK);
  first->RemoveAll();
  second->RemoveAll();
}

TEST(FrontStatus, NamesEveryStatus) {
  struct Case {
    FT_STATUS st;
    const char* name;
  } cases[] = {
      {FT_OK, "FT_OK"},
      {FT_INVALID_HANDLE, "FT_INVALID_HANDLE"},
      {FT_DEVICE_NOT_FOUND, "FT_DEVICE_NOT_FOUND"},
      {FT_DEVICE_NOT_OPENED, "FT_DEVICE_NOT_OPENED"},
      {FT_IO_ERROR, "FT_IO_ERROR"},
      {5, "FT_INSUFFICIENT_RESOURCES"},
      {FT_INVALID_PARAMETER, "FT_INVALID_PARAMETER"},
      {17, "FT_NOT_SUPPORTED"},
      {FT_OTHER_ERROR, "FT_OTHER_ERROR"},
      {19, "FT_STATUS_UNKNOWN"},
      {0xFFFFFFFFu, "FT_STATUS_UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_STREQ(StatusName(c.st), c.name) << c.st;
}

// The search's wait, over a backend that tells of its changes.
class DeviceChange : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<ScriptedBackend>();
    RegisterBackend(backend_);
  }
  void TearDown() override { backend_->RemoveAll(); }
  std::shared_ptr<ScriptedBackend> backend_;
};

// A plug or a wake ends the wait, whether it comes while the wait runs or between this
// thread's count and its wait.
TEST_F(DeviceChange, EndsOnAPlugOrAWakeDuringOrBeforeTheWait) {
  struct Case {
    const char* what;
    bool plug;    // else a wake
    bool before;  // else 50 ms into the wait
  } cases[] = {{"plug during", true, false},
               {"wake during", false, false},
               {"plug before", true, true},
               {"wake before", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Count();  // what this thread has seen
    const auto change = [&] {
      if (c.plug) {
        backend_->Plug(std::make_shared<ScriptedDevice>(c.what));
      } else {
        WakeDeviceChangeWaits();
      }
    };
    std::jthread other;
    if (c.before) {
      change();
    } else {
      other = std::jthread([&] {
        std::this_thread::sleep_for(milliseconds(50));
        change();
      });
    }
    auto start = Clock::now();
    WaitForDeviceChange(100000);
    EXPECT_LT(Clock::now() - start, kHangBound);
  }
}

// The contract's device: a backend of its own per test with one scripted device, named apart
// from every other test's.
class ScriptedSide {
 public:
  void Plug() {
    static int next = 0;
    name_ = "contract device " + std::to_string(next++);
    RegisterBackend(backend_);
    dev_ = std::make_shared<ScriptedDevice>(name_);
    backend_->Plug(dev_);
  }
  FT_STATUS Open(FT_HANDLE* h) { return FT_OpenEx(name_.c_str(), FT_OPEN_BY_DESCRIPTION, h); }
  void Send(const Bytes& bytes) { dev_->Send(bytes); }
  void Unplug() {
    dev_->Unplug();
    backend_->RemoveAll();
  }
  ~ScriptedSide() { backend_->RemoveAll(); }

 private:
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ScriptedDevice> dev_;
  std::string name_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, DriverContract, ScriptedSide);

}  // namespace
}  // namespace qel::d2xx::testing
