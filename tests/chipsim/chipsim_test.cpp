// The emulated FT232R driven with plain libusb, in this process, under umockdev's preload
// library (main re-executes the program with it).
#include "sim/chipsim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootloader.h"
#include "sim/ftdi_chip.h"

namespace qel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr unsigned kTimeoutMs = 2000;  // bounds a hang, nothing else
// A check on what the chip holds back until its 255 ms latency period ends says something only
// when this thread got there before the period could have ended; rounds on a loaded machine
// that did not are run again, up to this many.
constexpr int kRounds = 20;
const Bytes kVersionRead = {0x00, 0x02};
const Bytes kVersionReply = {0x00, 0x02, 0x00, 0x00, 0x01, 0x07};

bool Has(const std::vector<ControlRecord>& log, const std::string& name) {
  return std::any_of(log.begin(), log.end(),
                     [&](const ControlRecord& r) { return r.name == name; });
}

// Data bytes of what the chip sent: the two status bytes off every 64-byte packet.
Bytes StripStatus(const Bytes& raw) {
  Bytes out;
  for (std::size_t i = 0; i < raw.size(); i += chip::kPacketSize) {
    const std::size_t end = std::min(raw.size(), i + chip::kPacketSize);
    if (end > i + 2)
      out.insert(out.end(), raw.begin() + static_cast<long>(i + 2),
                 raw.begin() + static_cast<long>(end));
  }
  return out;
}

// Reply payloads in the bytes, in order.
std::vector<Bytes> Frames(const Bytes& data) {
  std::vector<Bytes> out;
  FrameReader reader;
  for (std::uint8_t b : data) {
    if (reader.Feed(b) == FrameReader::Result::kGood) {
      auto body = reader.Body();
      out.emplace_back(body.begin(), body.end() - 1);
    }
  }
  return out;
}

// An asynchronous read of the IN endpoint with no timeout of its own.
struct PendingIn {
  explicit PendingIn(libusb_device_handle* h) : transfer(libusb_alloc_transfer(0)) {
    libusb_fill_bulk_transfer(transfer, h, chip::kEndpointIn, buf.data(), 4096, &PendingIn::Done,
                              this, 0);
  }
  ~PendingIn() { libusb_free_transfer(transfer); }
  PendingIn(const PendingIn&) = delete;
  PendingIn& operator=(const PendingIn&) = delete;
  int Submit() { return libusb_submit_transfer(transfer); }
  // True once it has ended (bounded: two seconds of events).
  bool Wait(libusb_context* ctx) {
    timeval tv{0, 20000};
    for (int i = 0; i < 100 && !done; ++i)
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    return done;
  }
  static void LIBUSB_CALL Done(libusb_transfer* t) {
    auto* self = static_cast<PendingIn*>(t->user_data);
    self->done = true;
    self->status = t->status;
  }

  Bytes buf = Bytes(4096);
  libusb_transfer* transfer;
  bool done = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
};

class ChipTest : public testing::Test {
 protected:
  void Plug(ChipOptions options = {}) {
    chip_ = std::make_unique<ChipSim>(std::move(options));
    std::string error;
    ASSERT_TRUE(chip_->Start(&error)) << error;
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }

  void TearDown() override {
    if (handle_ != nullptr) libusb_close(handle_);
    if (ctx_ != nullptr) libusb_exit(ctx_);
    chip_.reset();
  }

  // The chip as libusb lists it, waiting for hot-plug to catch up (bounded).
  libusb_device* Find(int address = -1) {
    for (int tries = 0; tries < 200; ++tries) {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(ctx_, &list);
      libusb_device* found = nullptr;
      for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == chip::kVendor &&
            d.idProduct == chip::kProduct &&
            (address < 0 || libusb_get_device_address(list[i]) == address)) {
          found = libusb_ref_device(list[i]);
        }
      }
      libusb_free_device_list(list, 1);
      if (found != nullptr) return found;
      // A handle on a gone chip polls ready at once: wait here, not in the event call.
      timeval tv{0, 0};
      libusb_handle_events_timeout(ctx_, &tv);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  int Open(int address = -1) {
    libusb_device* dev = Find(address);
    if (dev == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = nullptr;
    const int r = libusb_open(dev, &handle_);
    libusb_unref_device(dev);
    return r;
  }

  void OpenAndClaim() {
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  }

  int Vendor(std::uint8_t request, std::uint16_t value) {
    return libusb_control_transfer(handle_, 0x40, request, value, 1, nullptr, 0, kTimeoutMs);
  }

  // Sets the latency timer and lets the old period run out, so the new one is in force.
  void SetLatency(std::uint16_t ms) {
    ASSERT_EQ(Vendor(9, ms), 0);
    int rc = 0;
    Read(4096, kTimeoutMs, &rc);
    ASSERT_EQ(rc, 0);
  }

  void Send(const Bytes& payload, int times = 1) {
    Bytes out;
    for (int i = 0; i < times; ++i) {
      Bytes f = EncodeFrame(payload);
      out.insert(out.end(), f.begin(), f.end());
    }
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle_, chip::kEndpointOut, out.data(),
                                   static_cast<int>(out.size()), &done, kTimeoutMs),
              0);
    ASSERT_EQ(done, static_cast<int>(out.size()));
  }

  // Takes what the chip holds, until an IN brings only the status bytes.
  void Drain() {
    for (int i = 0; i < 20; ++i) {
      int rc = 0;
      if (Read(4096, kTimeoutMs, &rc).size() <= 2 || rc != 0) return;
    }
  }

  Bytes Read(int len, unsigned timeoutMs, int* rc) {
    Bytes buf(static_cast<std::size_t>(len));
    int got = 0;
    *rc = libusb_bulk_transfer(handle_, chip::kEndpointIn, buf.data(), len, &got, timeoutMs);
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }

  std::unique_ptr<ChipSim> chip_;
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

TEST_F(ChipTest, ListedAsAnFt232rWithItsStrings) {
  ChipOptions o;
  o.device.serial = "QEL0042";
  Plug(o);
  libusb_device* dev = Find();
  ASSERT_NE(dev, nullptr);
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
  EXPECT_EQ(d.bcdDevice, chip::kBcdDevice);
  EXPECT_EQ(libusb_get_device_address(dev), chip_->DevNum());
  ASSERT_EQ(libusb_open(dev, &handle_), 0);
  libusb_unref_device(dev);
  unsigned char text[256] = {};
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iProduct, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "QEL USB Interface");
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iSerialNumber, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "QEL0042");
}

TEST_F(ChipTest, AnotherDescriptionIsWhatTheChipSays) {
  ChipOptions o;
  o.device.description = "Other Interface";
  Plug(o);
  ASSERT_EQ(Open(), 0);
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &d), 0);
  unsigned char text[256] = {};
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iProduct, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Other Interface");
}

TEST_F(ChipTest, WithNothingWaitingAnInEndsWithTheStatusBytesEachLatencyPeriod) {
  Plug();
  OpenAndClaim();
  for (int i = 0; i < 3; ++i) {
    int rc = -1;
    Bytes got = Read(4096, kTimeoutMs, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, (Bytes{chip::kStatus[0], chip::kStatus[1]}));
  }
  // With the timer at 255 ms a 100 ms read sees nothing: the chip holds the IN. The period
  // starts when SetLatency's read is answered, after `from`.
  bool inTime = false;
  for (int round = 0; round < kRounds && !inTime; ++round) {
    const auto from = Clock::now();
    SetLatency(255);
    EXPECT_EQ(chip_->LatencyMs(), 255u);
    int rc = 0;
    const Bytes got = Read(4096, 100, &rc);
    inTime = Clock::now() < from + 255ms;
    if (inTime) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(rc, LIBUSB_ERROR_TIMEOUT);
    }
  }
  if (!inTime) GTEST_SKIP() << "no round got its read done inside the latency period";
}

TEST_F(ChipTest, AReplyWaitsForTheLatencyTimerAFullPacketGoesAtOnce) {
  Plug();
  OpenAndClaim();
  const auto wait = std::chrono::milliseconds(kTimeoutMs);
  bool inTime = false;
  for (int round = 0; round < kRounds && !inTime; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::size_t before = chip_->Requests().size();
    // The period starts when SetLatency's read is answered, after `from`; the reply leaves at
    // its end, and the next period ends 255 ms after that: 510 ms after `from` at the earliest.
    const auto from = Clock::now();
    SetLatency(255);
    Send(kVersionRead);
    ASSERT_TRUE(chip_->WaitForRequests(before + 1, wait));
    int rc = 0;
    Bytes got = Read(4096, 100, &rc);
    if (Clock::now() >= from + 255ms) {
      Drain();
      continue;
    }
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rc, LIBUSB_ERROR_TIMEOUT);
    // The timer runs out: status bytes and the whole reply frame in one short packet.
    got = Read(4096, kTimeoutMs, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_GE(got.size(), 2u);
    EXPECT_LT(got.size(), chip::kPacketSize);
    EXPECT_EQ(Frames(StripStatus(got)), std::vector<Bytes>{kVersionReply});

    // Seven replies of 10 bytes are more than 62: one full packet leaves without waiting for
    // the timer.
    Send(kVersionRead, 7);
    ASSERT_TRUE(chip_->WaitForRequests(before + 8, wait));
    got = Read(64, kTimeoutMs, &rc);
    inTime = Clock::now() < from + 510ms;
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(got.size(), chip::kPacketSize);
    EXPECT_EQ(got[0], chip::kStatus[0]);
    // The rest, after the timer, completes the seven frames.
    Bytes rest = Read(4096, kTimeoutMs, &rc);
    ASSERT_EQ(rc, 0);
    Bytes all = StripStatus(got);
    Bytes more = StripStatus(rest);
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(Frames(all), std::vector<Bytes>(7, kVersionReply));
  }
  if (!inTime) GTEST_SKIP() << "no round got its reads done inside the latency periods";
}

TEST_F(ChipTest, EveryReplyArrivesThroughTheDefaultLatency) {
  Plug();
  OpenAndClaim();
  Bytes data;
  for (int i = 0; i < 40; ++i) {
    Send(kVersionRead);
    int rc = 0;
    // Short reads, as a polling driver makes them: what a read took is never given again.
    Bytes got = Read(4096, 5, &rc);
    ASSERT_TRUE(rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) << rc;
    Bytes d = StripStatus(got);
    data.insert(data.end(), d.begin(), d.end());
  }
  for (int i = 0; i < 10 && Frames(data).size() < 40; ++i) {
    int rc = 0;
    Bytes d = StripStatus(Read(4096, kTimeoutMs, &rc));
    data.insert(data.end(), d.begin(), d.end());
  }
  EXPECT_EQ(Frames(data), std::vector<Bytes>(40, kVersionReply));
  const ChipStats s = chip_->Stats();
  EXPECT_GT(s.latencyFlushes, 0u);
}

TEST_F(ChipTest, APendingInCanBeDiscarded) {
  Plug();
  OpenAndClaim();
  bool inTime = false;
  for (int round = 0; round < kRounds && !inTime; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const auto from = Clock::now();  // the period starts after this, when SetLatency is answered
    SetLatency(255);
    PendingIn in(handle_);
    ASSERT_EQ(in.Submit(), 0);
    timeval tv{0, 20000};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    inTime = Clock::now() < from + 255ms;
    if (!inTime) {
      // The period may have ended meanwhile: the status bytes can have completed it.
      libusb_cancel_transfer(in.transfer);
      ASSERT_TRUE(in.Wait(ctx_));
      continue;
    }
    EXPECT_FALSE(in.done);
    ASSERT_EQ(libusb_cancel_transfer(in.transfer), 0);
    ASSERT_TRUE(in.Wait(ctx_));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_CANCELLED);
  }
  if (!inTime) GTEST_SKIP() << "no round got its events done inside the latency period";
}

TEST_F(ChipTest, UnplugEndsTransfersAndReplugComesUnderANewNumber) {
  Plug();
  OpenAndClaim();
  SetLatency(255);
  const std::string oldNode = chip_->TestbedDir() + chip_->DevNode();
  const int oldNumber = chip_->DevNum();
  PendingIn in(handle_);
  ASSERT_EQ(in.Submit(), 0);

  chip_->Unplug();
  ASSERT_TRUE(in.Wait(ctx_));
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_NO_DEVICE);
  int got = 0;
  std::uint8_t frame[4] = {0x0F, 0x0F, 0x00, 0x04};
  EXPECT_EQ(libusb_bulk_transfer(handle_, chip::kEndpointOut, frame, 4, &got, kTimeoutMs),
            LIBUSB_ERROR_NO_DEVICE);
  struct stat st {};
  EXPECT_NE(::lstat(oldNode.c_str(), &st), 0) << "the node stays after the unplug";

  std::string error;
  ASSERT_TRUE(chip_->Replug(&error)) << error;
  EXPECT_EQ(chip_->DevNum(), oldNumber + 1);
  ASSERT_EQ(Open(chip_->DevNum()), 0);
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  Send(kVersionRead);
  int rc = 0;
  Bytes reply = Read(4096, kTimeoutMs, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Frames(StripStatus(reply)), std::vector<Bytes>{kVersionReply});
}

TEST_F(ChipTest, AFaultUnplugsOnARequestAndPlugsBackLater) {
  ChipOptions o;
  o.device.faults.unplugAfterRequestN = 1;
  o.device.faults.replugAfterMs = 100;
  Plug(o);
  OpenAndClaim();
  const int before = chip_->DevNum();
  Send(kVersionRead);  // taken, then the chip leaves
  EXPECT_FALSE(chip_->Plugged());
  int rc = 0;
  Read(4096, kTimeoutMs, &rc);
  EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
  ASSERT_EQ(Open(before + 1), 0);  // found again once it is back
  EXPECT_TRUE(chip_->Plugged());
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  Send(kVersionRead);
  Bytes reply = Read(4096, kTimeoutMs, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Frames(StripStatus(reply)), std::vector<Bytes>{kVersionReply});
  const auto requests = chip_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name, "read-version");
}

TEST_F(ChipTest, HeldByAnotherProgramTheClaimFailsBusy) {
  ChipOptions o;
  o.device.faults.busy = true;
  Plug(o);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
  // libusb does not take a usbfs claim away: there is no kernel driver to detach.
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(handle_, 0), LIBUSB_ERROR_NOT_FOUND);
  libusb_set_auto_detach_kernel_driver(handle_, 1);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
  EXPECT_TRUE(Has(chip_->ControlLog(), "claim-refused"));

  // The other program lets go.
  chip_->SetFaults(Faults{});
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
}

TEST_F(ChipTest, ClosingTheNodeReleasesItsClaim) {
  Plug();
  OpenAndClaim();
  EXPECT_EQ(chip_->OpenNodes(), 1);
  // Closed without a release, as when a program dies: the kernel lets go of the claim.
  libusb_close(handle_);
  handle_ = nullptr;
  // The chip's thread sees the close on its own time: a bound that catches a hang only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (chip_->OpenNodes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(chip_->OpenNodes(), 0);
  EXPECT_TRUE(Has(chip_->ControlLog(), "release"));
  OpenAndClaim();
}

TEST_F(ChipTest, TheSerialDriverIsDetachedAndAttachedAgain) {
  ChipOptions o;
  o.kernelDriver = true;
  Plug(o);
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 1);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_detach_kernel_driver(handle_, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
  EXPECT_FALSE(chip_->KernelDriverBound());
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  ASSERT_EQ(libusb_release_interface(handle_, 0), 0);
  ASSERT_EQ(libusb_attach_kernel_driver(handle_, 0), 0);
  EXPECT_TRUE(chip_->KernelDriverBound());

  // The automatic way: detached at the claim, attached again at the release.
  ASSERT_EQ(libusb_set_auto_detach_kernel_driver(handle_, 1), 0);
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  EXPECT_FALSE(chip_->KernelDriverBound());
  ASSERT_EQ(libusb_release_interface(handle_, 0), 0);
  EXPECT_TRUE(chip_->KernelDriverBound());
  const auto log = chip_->ControlLog();
  EXPECT_TRUE(Has(log, "driver-disconnect"));
  EXPECT_TRUE(Has(log, "driver-connect"));
}

TEST_F(ChipTest, AnUnopenableNodeIsRefusedForLackOfPermission) {
  ChipOptions o;
  o.noAccess = true;
  Plug(o);
  struct stat st {};
  ASSERT_EQ(::stat((chip_->TestbedDir() + chip_->DevNode()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  ChipSim::WithoutRootOverride asUser;
  ASSERT_TRUE(asUser.ok());
  EXPECT_EQ(Open(), LIBUSB_ERROR_ACCESS);
}

TEST_F(ChipTest, EveryControlRequestIsLoggedLineSettingsMarked) {
  Plug();
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Vendor(0, 0), 0);       // reset
  ASSERT_EQ(Vendor(0, 1), 0);       // purge RX
  ASSERT_EQ(Vendor(3, 0x4138), 0);  // 9600 baud
  std::uint8_t b[2] = {};
  ASSERT_EQ(libusb_control_transfer(handle_, 0xC0, 10, 0, 1, b, 1, kTimeoutMs), 1);
  EXPECT_EQ(b[0], chip::kDefaultLatencyMs);
  ASSERT_EQ(libusb_control_transfer(handle_, 0xC0, 5, 0, 1, b, 2, kTimeoutMs), 2);
  EXPECT_EQ(b[0], chip::kStatus[0]);
  ASSERT_EQ(libusb_control_transfer(handle_, 0xC0, 0x90, 0, 1, b, 2, kTimeoutMs), 2);
  EXPECT_EQ(b[0] | (b[1] << 8), chip::kVendor);
  // An unknown vendor request stalls.
  EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 0x42, 0, 1, b, 2, kTimeoutMs),
            LIBUSB_ERROR_PIPE);

  std::vector<std::string> names;
  std::vector<std::string> lineSettings;
  for (const ControlRecord& r : chip_->ControlLog()) {
    if (r.bRequest < 0 || (r.bmRequestType & 0x60) != 0x40) continue;
    names.push_back(r.name);
    if (r.lineSetting) lineSettings.push_back(r.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"reset", "purge-rx", "set-baudrate", "get-latency-timer",
                                      "get-modem-status", "read-eeprom", "vendor-66"}));
  EXPECT_EQ(lineSettings, std::vector<std::string>{"set-baudrate"});
}

TEST_F(ChipTest, SynchronousUsbfsCallsWorkToo) {
  Plug();
  // The node itself, as a program without libusb would use it.
  const int fd = ::open(chip_->DevNode().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unsigned iface = 0;
  EXPECT_EQ(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
  std::uint8_t latency = 0;
  usbdevfs_ctrltransfer ctrl{0xC0, 10, 0, 1, 1, kTimeoutMs, &latency};
  EXPECT_EQ(::ioctl(fd, USBDEVFS_CONTROL, &ctrl), 1);
  EXPECT_EQ(latency, chip::kDefaultLatencyMs);
  Bytes frame = EncodeFrame(kVersionRead);
  usbdevfs_bulktransfer out{chip::kEndpointOut, static_cast<unsigned>(frame.size()), kTimeoutMs,
                            frame.data()};
  EXPECT_EQ(::ioctl(fd, USBDEVFS_BULK, &out), static_cast<int>(frame.size()));
  Bytes in(4096);
  usbdevfs_bulktransfer bulkIn{chip::kEndpointIn, 4096, kTimeoutMs, in.data()};
  const int n = ::ioctl(fd, USBDEVFS_BULK, &bulkIn);
  ASSERT_GE(n, 2);
  in.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(Frames(StripStatus(in)), std::vector<Bytes>{kVersionReply});
  ::close(fd);
}

}  // namespace
}  // namespace qel::sim

int main(int argc, char** argv) {
  qel::sim::RunUnderUmockdev(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
