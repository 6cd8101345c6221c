// What the link relies on from the driver layer, run over every backend behind the front (the
// scripted one, the socket bus, the emulated chip, the Windows vendor DLL), so that a backend
// cannot drift from the others. Each backend comes with a Side: a device of the test's own,
// plugged in for one test, that sends bytes and leaves when told:
//
//   struct Side {
//     void Plug();                    // a device of its own, attached (a test failure if not)
//     FT_STATUS Open(FT_HANDLE* h);   // opens that device as the link does
//     void Send(const std::vector<std::uint8_t>& bytes);  // the device sends
//     void Unplug();                  // the device leaves
//   };
//
// A backend joins with its Side and INSTANTIATE_TYPED_TEST_SUITE_P(Name, DriverContract, Side).
// Portable: the same cases build for Windows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "d2xx/d2xx.h"

namespace qel::d2xx::testing {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only catches a hang; a departure may take a backend a while to see (the DLL's looks every
// 250 ms, the chip's emulation on a loaded machine).
constexpr auto kHangBound = std::chrono::seconds(10);

// The calls as the tests make them, a failure of the call itself reported.
inline DWORD Count() {
  DWORD n = 0xFFFFFFFFu;
  EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
  return n;
}

inline Bytes ReadBytes(FT_HANDLE h, DWORD n) {
  Bytes out(n);
  DWORD got = 0;
  EXPECT_EQ(FT_Read(h, out.data(), n, &got), FT_OK);
  out.resize(got);
  return out;
}

// The queue's count once it holds at least n bytes (bytes are on their way through the
// backend), or what it held when the bound passed; the last status beside it.
inline std::pair<FT_STATUS, DWORD> WaitForQueue(FT_HANDLE h, DWORD n) {
  const auto deadline = Clock::now() + kHangBound;
  DWORD q = 0;
  FT_STATUS st = FT_OK;
  while (Clock::now() < deadline) {
    st = FT_GetQueueStatus(h, &q);
    if (st != FT_OK || q >= n) break;
    WaitForRx(h, 50);
  }
  return {st, q};
}

template <typename Side>
class DriverContract : public ::testing::Test {
 protected:
  void SetUp() override {
    side_.Plug();
    if (HasFatalFailure()) return;
    ASSERT_EQ(side_.Open(&h_), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h_, 100, 100), FT_OK);
  }
  void TearDown() override {
    if (h_ != nullptr) FT_Close(h_);
  }

  std::pair<FT_STATUS, DWORD> QueueOf(DWORD n) { return WaitForQueue(h_, n); }
  Bytes Read(DWORD n) { return ReadBytes(h_, n); }

  // Until the queue fails, as the link finds a departure on a quiet line.
  FT_STATUS QueueUntilItFails() {
    const auto deadline = Clock::now() + kHangBound;
    DWORD q = 0;
    FT_STATUS st = FT_OK;
    while (st == FT_OK && Clock::now() < deadline) {
      st = FT_GetQueueStatus(h_, &q);
      if (st == FT_OK) WaitForRx(h_, 50);
    }
    return st;
  }

  Side side_;
  FT_HANDLE h_ = nullptr;
};

TYPED_TEST_SUITE_P(DriverContract);

TYPED_TEST_P(DriverContract, QueueCountsWhatArrivedAndReadsTakeItInOrder) {
  EXPECT_EQ(this->QueueOf(0), std::make_pair(FT_OK, DWORD{0}));
  EXPECT_EQ(this->Read(1), Bytes{});  // nothing there: the read times out empty
  this->side_.Send({1, 2, 3});
  ASSERT_EQ(this->QueueOf(3), std::make_pair(FT_OK, DWORD{3}));
  EXPECT_EQ(this->Read(2), (Bytes{1, 2}));
  EXPECT_EQ(this->QueueOf(0), std::make_pair(FT_OK, DWORD{1}));
  // Bytes of a later delivery queue up behind the one still buffered.
  this->side_.Send({4, 5});
  EXPECT_EQ(this->Read(1), Bytes{3});
  ASSERT_EQ(this->QueueOf(2), std::make_pair(FT_OK, DWORD{2}));
  EXPECT_EQ(this->Read(8), (Bytes{4, 5}));  // what there is, once the timeout ends
  EXPECT_EQ(this->QueueOf(0), std::make_pair(FT_OK, DWORD{0}));

  // A read whose bytes arrive while it waits gets them all.
  ASSERT_EQ(FT_SetTimeouts(this->h_, 5000, 100), FT_OK);
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(30));
    this->side_.Send({6, 7});
  });
  EXPECT_EQ(this->Read(2), (Bytes{6, 7}));
  later.join();
}

TYPED_TEST_P(DriverContract, ResetDropsWhatWasReceivedAndNotRead) {
  this->side_.Send({1, 2, 3});
  ASSERT_EQ(this->QueueOf(3), std::make_pair(FT_OK, DWORD{3}));
  EXPECT_EQ(FT_ResetDevice(this->h_), FT_OK);
  EXPECT_EQ(this->QueueOf(0), std::make_pair(FT_OK, DWORD{0}));
  // The device is still there: what it sends next is read as usual.
  this->side_.Send({4});
  ASSERT_EQ(this->QueueOf(1), std::make_pair(FT_OK, DWORD{1}));
  EXPECT_EQ(this->Read(1), Bytes{4});
}

TYPED_TEST_P(DriverContract, DepartureDeliversWhatCameBeforeThenFailsForGood) {
  this->side_.Send({7, 8});
  ASSERT_EQ(this->QueueOf(2), std::make_pair(FT_OK, DWORD{2}));
  this->side_.Unplug();
  EXPECT_EQ(this->Read(2), (Bytes{7, 8}));
  EXPECT_EQ(this->QueueUntilItFails(), FT_IO_ERROR);
  DWORD q = 0;
  EXPECT_EQ(FT_GetQueueStatus(this->h_, &q), FT_IO_ERROR);  // and stays failed
  std::uint8_t b = 0x55;
  DWORD n = 5;
  EXPECT_EQ(FT_Read(this->h_, &b, 1, &n), FT_IO_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(FT_Write(this->h_, &b, 1, &n), FT_IO_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(FT_ResetDevice(this->h_), FT_IO_ERROR);
  const auto start = Clock::now();
  EXPECT_EQ(WaitForRx(this->h_, 100000), FT_OK);  // no wait on a device that has left
  EXPECT_LT(Clock::now() - start, kHangBound);
  EXPECT_EQ(FT_Close(this->h_), FT_OK);
  this->h_ = nullptr;
}

TYPED_TEST_P(DriverContract, AWakeBeforeTheWaitIsKeptForItAndTakenOnce) {
  WakeRxWait(this->h_);
  WakeRxWait(this->h_);  // two wakes before a wait are one
  auto start = Clock::now();
  EXPECT_EQ(WaitForRx(this->h_, 100000), FT_OK);
  EXPECT_LT(Clock::now() - start, kHangBound);
  // Taken: the next wait runs its course.
  start = Clock::now();
  EXPECT_EQ(WaitForRx(this->h_, 300), FT_OK);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
}

// The link's quiet-line wait ends when bytes arrive, and when another thread wakes it while
// the device says nothing (the port's own interrupt, since the wait is running by then).
TYPED_TEST_P(DriverContract, WaitForRxEndsOnBytesOrAWakeFromAnotherThread) {
  struct Case {
    const char* what;
    bool bytes;  // else a wake
  } cases[] = {{"bytes", true}, {"wake", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread other([&] {
      std::this_thread::sleep_for(milliseconds(100));
      if (c.bytes) {
        this->side_.Send({0x42});
      } else {
        WakeRxWait(this->h_);
      }
    });
    const auto start = Clock::now();
    EXPECT_EQ(WaitForRx(this->h_, 100000), FT_OK);
    EXPECT_LT(Clock::now() - start, kHangBound);
    other.join();
    if (c.bytes) {
      ASSERT_EQ(this->QueueOf(1), std::make_pair(FT_OK, DWORD{1}));
      EXPECT_EQ(this->Read(1), Bytes{0x42});
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(DriverContract, QueueCountsWhatArrivedAndReadsTakeItInOrder,
                            ResetDropsWhatWasReceivedAndNotRead,
                            DepartureDeliversWhatCameBeforeThenFailsForGood,
                            AWakeBeforeTheWaitIsKeptForItAndTakenOnce,
                            WaitForRxEndsOnBytesOrAWakeFromAnotherThread);

}  // namespace qel::d2xx::testing
