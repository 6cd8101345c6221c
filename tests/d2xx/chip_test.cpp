// The FTDI backend over an emulated FT232R (umockdev): the real libusb road, only the chip
// emulated; and the driver contract over it. Each test plugs a chip of its own into a testbed of
// its own, in a process of its own: libusb's hot-plug monitor stays with the first testbed a
// process made.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "d2xx/d2xx.h"
#include "driver_contract.h"
#include "sim/chipsim.h"

namespace qel::d2xx::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDescription = "QEL USB Interface";
// Only catches a hang.
constexpr auto kHangBound = std::chrono::seconds(10);
// The version read as it goes on the wire.
const Bytes kVersionRead = {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04};

std::unique_ptr<sim::ChipSim> PlugChip(sim::ChipOptions options = {}) {
  auto chip = std::make_unique<sim::ChipSim>(std::move(options));
  std::string error;
  if (!chip->Start(&error)) {
    ADD_FAILURE() << "cannot start the emulated chip: " << error;
    return nullptr;
  }
  return chip;
}

// Searches as the link does, until the chip opens or the bound passes.
FT_STATUS OpenChip(FT_HANDLE* h, std::chrono::milliseconds bound = milliseconds(3000)) {
  auto deadline = Clock::now() + bound;
  FT_STATUS st = FT_DEVICE_NOT_FOUND;
  while (Clock::now() < deadline) {
    DWORD n = 0;
    FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY);
    if (n > 0) {
      st = FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, h);
      if (st == FT_OK) return st;
    }
    WaitForDeviceChange(10);
  }
  return st;
}

// One whole reply frame (through its end byte, outside an escape), read with the given read
// timeout in the link's way: ask the queue, read what it says, wait while it is empty.
// Empty when the bound passed first or the queue failed.
Bytes ReadFrame(FT_HANDLE h, DWORD readTimeout, bool wholeReads) {
  Bytes got;
  bool escaped = false;
  auto deadline = Clock::now() + milliseconds(10000);  // catches a hang only
  while (Clock::now() < deadline) {
    DWORD q = 0;
    if (FT_GetQueueStatus(h, &q) != FT_OK) return {};
    if (q == 0 && !wholeReads) {
      WaitForRx(h, 5);
      continue;
    }
    std::uint8_t buf[64];
    DWORD want = wholeReads ? DWORD{sizeof buf} : std::min<DWORD>(q, 1);
    DWORD n = 0;
    if (FT_Read(h, buf, want, &n) != FT_OK) return {};
    for (DWORD i = 0; i < n; ++i) {
      got.push_back(buf[i]);
      if (got.size() <= 2) continue;
      if (escaped) {
        escaped = false;
      } else if (buf[i] == 0x05) {
        escaped = true;
      } else if (buf[i] == 0x04) {
        EXPECT_EQ(i + 1, n) << "bytes after the frame at timeout " << readTimeout;
        return got;
      }
    }
  }
  return {};
}

// The body of a version reply frame (payload and check, unescaped), or empty when the frame
// is not a good one.
Bytes VersionBody(const Bytes& frame) {
  if (frame.size() < 3 || frame[0] != 0x0F || frame[1] != 0x0F || frame.back() != 0x04) return {};
  Bytes body;
  for (std::size_t i = 2; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0x05) ++i;
    body.push_back(frame[i]);
  }
  std::uint8_t sum = 0;
  for (auto b : body) sum = static_cast<std::uint8_t>(sum + b);
  if (sum != 0 || body.size() < 6 || body[0] != 0x00 || body[1] != 0x02) return {};
  return body;
}

TEST(Chip, NoLineSettingReachesTheChip) {
  sim::ChipOptions options;
  options.device.major = 3;
  options.device.minor = 4;
  auto chip = PlugChip(options);
  ASSERT_TRUE(chip);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(OpenChip(&h), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
  ASSERT_EQ(FT_ResetDevice(h), FT_OK);
  DWORD written = 0;
  ASSERT_EQ(FT_Write(h, kVersionRead.data(), 6, &written), FT_OK);
  Bytes body = VersionBody(ReadFrame(h, 100, false));
  ASSERT_FALSE(body.empty()) << "no good version reply";
  EXPECT_EQ(body[4], 3);
  EXPECT_EQ(body[5], 4);
  EXPECT_EQ(FT_Close(h), FT_OK);

  bool resetOrPurge = false;
  for (const auto& rec : chip->ControlLog()) {
    EXPECT_FALSE(rec.lineSetting) << "line setting reached the chip: " << rec.name;
    // Vendor requests: only the reset and the purges.
    if (rec.bRequest >= 0 && (rec.bmRequestType & 0x60) == 0x40) {
      EXPECT_EQ(rec.bRequest, 0) << rec.name;
      resetOrPurge = true;
    }
  }
  EXPECT_TRUE(resetOrPurge);          // the log saw the open at all
  EXPECT_EQ(chip->LatencyMs(), 16u);  // the chip's own default stays
}

// The chip holds its IN data until its 16 ms latency timer runs out, so every read timeout
// below that (and around it) once lost bytes already copied. Each timeout gets a version read
// with both read styles: the link's one byte at a time, and reads asking for more than waits.
TEST(Chip, NoReplyByteIsLostAtAnyReadTimeout) {
  auto chip = PlugChip();
  ASSERT_TRUE(chip);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(OpenChip(&h), FT_OK);
  ASSERT_EQ(FT_ResetDevice(h), FT_OK);
  for (DWORD timeout = 0; timeout <= 100; ++timeout) {
    for (bool wholeReads : {false, true}) {
      SCOPED_TRACE("read timeout " + std::to_string(timeout) +
                   (wholeReads ? " ms, whole reads" : " ms, byte reads"));
      ASSERT_EQ(FT_SetTimeouts(h, timeout, 100), FT_OK);
      DWORD written = 0;
      ASSERT_EQ(FT_Write(h, kVersionRead.data(), 6, &written), FT_OK);
      Bytes frame = ReadFrame(h, timeout, wholeReads);
      ASSERT_FALSE(VersionBody(frame).empty()) << "reply incomplete: " << frame.size() << " bytes";
    }
  }
  EXPECT_EQ(FT_Close(h), FT_OK);
}

TEST(Chip, UnplugEndsTheQueueAndAReplugIsFoundAgain) {
  auto chip = PlugChip();
  ASSERT_TRUE(chip);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(OpenChip(&h), FT_OK);
  chip->Unplug();
  auto start = Clock::now();
  DWORD q = 0;
  FT_STATUS st = FT_OK;
  while (Clock::now() - start < kHangBound) {
    st = FT_GetQueueStatus(h, &q);
    if (st != FT_OK) break;
    WaitForRx(h, 50);
  }
  EXPECT_EQ(st, FT_IO_ERROR);
  // The link's wait for it ends on the departure, long before its own bound.
  EXPECT_EQ(WaitForRx(h, 100000), FT_OK);
  EXPECT_EQ(FT_Close(h), FT_OK);

  std::string error;
  ASSERT_TRUE(chip->Replug(&error)) << error;
  ASSERT_EQ(OpenChip(&h), FT_OK);
  DWORD written = 0;
  ASSERT_EQ(FT_Write(h, kVersionRead.data(), 6, &written), FT_OK);
  EXPECT_FALSE(VersionBody(ReadFrame(h, 100, false)).empty());
  EXPECT_EQ(FT_Close(h), FT_OK);
}

// Whether descriptor `fd` of this process was opened non-blocking.
bool NonBlocking(const std::string& fd) {
  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("flags:"))
      return (std::stoul(line.substr(6), nullptr, 8) & O_NONBLOCK) != 0;
  }
  return false;
}

// This process's descriptors by kind, as far as they are the backend's. Sockets are left out:
// umockdev's preload library pairs each open of a node with one (and leaves one unclosed after
// every failed open), and the testbed serves its ioctls from sockets in this same process.
// Nodes count only as libusb opens them, blocking: the emulated chip keeps its own ends of
// every plug's node open, non-blocking, until it ends.
std::map<std::string, int> DescriptorKinds() {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    std::string target = std::filesystem::read_symlink(e.path(), linkEc).string();
    if (linkEc || target.starts_with("socket:") || target.starts_with("/proc/")) continue;
    if (target.find("/dev/bus/usb/") != std::string::npos) {
      if (!NonBlocking(e.path().filename().string())) ++kinds["usb node"];
    } else if (target.starts_with("anon_inode:") || target.starts_with("pipe:")) {
      ++kinds[target.substr(0, target.find(':'))];
    } else {
      ++kinds[target];
    }
  }
  return kinds;
}

std::string Describe(const std::map<std::string, int>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) out += kind + " x" + std::to_string(n) + "; ";
  return out;
}

// A leak grows with each unplug: after every cycle (unplugged while open, closed, plugged in
// again, opened and used) the backend holds what it held after the first one, one node open,
// and none once closed.
TEST(Chip, UnplugReplugCyclesKeepTheDescriptorsFlat) {
  constexpr int kCycles = 6;
  auto chip = PlugChip();
  ASSERT_TRUE(chip);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(OpenChip(&h), FT_OK);
  std::string afterFirst;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    chip->Unplug();
    auto start = Clock::now();
    DWORD q = 0;
    while (Clock::now() - start < kHangBound && FT_GetQueueStatus(h, &q) == FT_OK) {
      WaitForRx(h, 50);
    }
    ASSERT_EQ(FT_GetQueueStatus(h, &q), FT_IO_ERROR) << "cycle " << cycle;
    EXPECT_EQ(FT_Close(h), FT_OK);
    std::string error;
    ASSERT_TRUE(chip->Replug(&error)) << error;
    ASSERT_EQ(OpenChip(&h), FT_OK) << "cycle " << cycle;
    DWORD written = 0;
    ASSERT_EQ(FT_Write(h, kVersionRead.data(), 6, &written), FT_OK);
    EXPECT_FALSE(VersionBody(ReadFrame(h, 100, false)).empty()) << "cycle " << cycle;
    std::map<std::string, int> now = DescriptorKinds();
    EXPECT_EQ(now["usb node"], 1) << "cycle " << cycle << ": " << Describe(now);
    if (cycle == 0) {
      afterFirst = Describe(now);
    } else {
      EXPECT_EQ(Describe(now), afterFirst) << "cycle " << cycle;
    }
  }
  EXPECT_EQ(FT_Close(h), FT_OK);
  EXPECT_EQ(DescriptorKinds()["usb node"], 0) << Describe(DescriptorKinds());
}

// A process that holds `path` open until killed.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    pid_ = fork();
    if (pid_ == 0) {
      // Not through the testbed's preload: the node is a file under the testbed folder.
      unsetenv("LD_PRELOAD");
      execlp("sh", "sh", "-c", "exec 3<>\"$0\"; exec sleep 30", path.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool HoldsOpen(pid_t pid, const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::string link(256, '\0');
    ssize_t n =
        readlink(("/proc/" + std::to_string(pid) + "/fd/3").c_str(), link.data(), link.size());
    if (n > 0 && link.substr(0, static_cast<std::size_t>(n)) == path) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// How another program holds the chip.
enum class HeldBy {
  kUsbfsClaim,  // it claimed the interface (a user-space driver)
  kSerialPort,  // the kernel's serial driver is bound and the program has its port open
};

class ChipHeld : public ::testing::TestWithParam<HeldBy> {};

// The serial port the kernel's driver would make for the chip's interface, in the testbed:
// its sysfs entry and its node. The node's path (outside the testbed's preload).
std::string AddSerialPort(const sim::ChipSim& chip) {
  namespace fs = std::filesystem;
  const std::string sys = chip.TestbedDir() + "/sys";
  fs::create_directories(sys + "/devices/usb1/1-1/1-1:1.0/ttyUSB0");
  fs::create_directory_symlink("../../../devices/usb1/1-1/1-1:1.0",
                               sys + "/bus/usb/devices/1-1:1.0");
  const std::string node = chip.TestbedDir() + "/dev/ttyUSB0";
  std::ofstream(node).put('\0');
  return node;
}

TEST_P(ChipHeld, IsNotTakenAndItsHolderIsNamedOnce) {
  const bool usbfs = GetParam() == HeldBy::kUsbfsClaim;
  sim::ChipOptions options;
  options.device.faults.busy = usbfs;
  options.kernelDriver = !usbfs;
  auto chip = PlugChip(options);
  ASSERT_TRUE(chip);
  std::string held = usbfs ? chip->TestbedDir() + chip->DevNode() : AddSerialPort(*chip);
  auto holder = std::make_unique<Holder>(held);
  ASSERT_TRUE(HoldsOpen(holder->pid(), held));

  ::testing::internal::CaptureStderr();
  FT_HANDLE h = nullptr;
  FT_STATUS first = FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, &h);
  FT_STATUS second = FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, &h);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(second, FT_DEVICE_NOT_OPENED);
  std::string named = "held by sleep (pid " + std::to_string(holder->pid()) + ")";
  EXPECT_NE(err.find(named), std::string::npos) << err;
  EXPECT_EQ(err.find(named), err.rfind(named)) << "said more than once: " << err;
  for (const auto& rec : chip->ControlLog()) {
    EXPECT_NE(rec.name, "driver-disconnect") << "took the chip from its holder";
    EXPECT_NE(rec.name, "claim");
  }
  if (!usbfs) {
    EXPECT_TRUE(chip->KernelDriverBound());
  }

  // Once the holder lets go, the same search opens it.
  holder.reset();
  chip->SetFaults(sim::Faults{});
  ASSERT_EQ(OpenChip(&h), FT_OK);
  EXPECT_EQ(FT_Close(h), FT_OK);
}

std::string HeldByName(const ::testing::TestParamInfo<HeldBy>& param) {
  return param.param == HeldBy::kUsbfsClaim ? "ClaimedThroughUsbfs" : "SerialPortOpen";
}

INSTANTIATE_TEST_SUITE_P(Chip, ChipHeld,
                         ::testing::Values(HeldBy::kUsbfsClaim, HeldBy::kSerialPort), HeldByName);

TEST(Chip, TheSerialDriverIsDetachedWhileOpenAndGivenBackAtClose) {
  sim::ChipOptions options;
  options.kernelDriver = true;
  auto chip = PlugChip(options);
  ASSERT_TRUE(chip);
  ASSERT_TRUE(chip->KernelDriverBound());
  FT_HANDLE h = nullptr;
  ASSERT_EQ(OpenChip(&h), FT_OK);
  EXPECT_FALSE(chip->KernelDriverBound());
  DWORD written = 0;
  ASSERT_EQ(FT_Write(h, kVersionRead.data(), 6, &written), FT_OK);
  EXPECT_FALSE(VersionBody(ReadFrame(h, 100, false)).empty());
  EXPECT_EQ(FT_Close(h), FT_OK);
  EXPECT_TRUE(chip->KernelDriverBound());
}

// A chip whose node the user may not open: ours gets the hint about the udev rule, once;
// another FTDI chip (which the rule does not cover) is none of ours and gets none.
struct NoAccessCase {
  const char* name;
  const char* product;
  FT_STATUS want;
  bool hint;
};

class ChipNoAccess : public ::testing::TestWithParam<NoAccessCase> {};

TEST_P(ChipNoAccess, HintsAtTheUdevRuleForOursOnly) {
  const NoAccessCase& c = GetParam();
  sim::ChipOptions options;
  options.noAccess = true;
  options.device.description = c.product;
  auto chip = PlugChip(options);
  ASSERT_TRUE(chip);
  sim::ChipSim::WithoutRootOverride asAUser;
  ASSERT_TRUE(asAUser.ok());
  ::testing::internal::CaptureStderr();
  FT_HANDLE h = nullptr;
  DWORD n = 0;
  EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
  EXPECT_EQ(n, 1u);  // counted, but not openable
  EXPECT_EQ(FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, &h), c.want);
  EXPECT_EQ(FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, &h), c.want);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string hint = "no permission to open the FTDI device";
  if (c.hint) {
    EXPECT_NE(err.find(hint), std::string::npos) << err;
    EXPECT_EQ(err.find(hint), err.rfind(hint)) << "said more than once: " << err;
    // Which rule: the one installed, or how to install it.
    EXPECT_NE(err.find("the udev rule "), std::string::npos) << err;
    EXPECT_NE(err.find("60-qel-usb.rules"), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "");
  }
}

std::string NoAccessName(const ::testing::TestParamInfo<NoAccessCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Chip, ChipNoAccess,
    ::testing::Values(NoAccessCase{"Ours", kDescription, FT_DEVICE_NOT_OPENED, true},
                      NoAccessCase{"AnotherChip", "Other FTDI Cable", FT_DEVICE_NOT_FOUND, false}),
    NoAccessName);

// The contract's device: a chip of the test's own (each test runs in a process of its own).
class ChipSide {
 public:
  void Plug() {
    chip_ = PlugChip();
    ASSERT_TRUE(chip_);
  }
  FT_STATUS Open(FT_HANDLE* h) { return OpenChip(h); }
  void Send(const Bytes& bytes) { chip_->Send(bytes); }
  void Unplug() { chip_->Unplug(); }

 private:
  std::unique_ptr<sim::ChipSim> chip_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Chip, DriverContract, ChipSide);

}  // namespace
}  // namespace qel::d2xx::testing

namespace {

// One process per test (ctest runs them so anyway): when several are selected, each runs in a
// child of its own, once gtest has applied the filter.
class OneProcessPerTest : public ::testing::EmptyTestEventListener {
 public:
  explicit OneProcessPerTest(const char* self) : self_(self) {}
  void OnTestProgramStart(const ::testing::UnitTest& unit) override {
    std::vector<std::string> selected;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const auto* suite = unit.GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* test = suite->GetTestInfo(j);
        if (test->should_run()) selected.push_back(std::string(suite->name()) + "." + test->name());
      }
    }
    if (selected.size() <= 1) return;
    int failed = 0;
    for (const auto& name : selected) {
      std::string filter = "--gtest_filter=" + name;
      std::fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        execl("/proc/self/exe", self_, filter.c_str(), nullptr);
        _exit(127);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "FAILED: %s\n", name.c_str());
        ++failed;
      }
    }
    std::fprintf(stderr, "%zu tests, each in its own process: %d failed\n", selected.size(),
                 failed);
    std::fflush(nullptr);
    _exit(failed == 0 ? 0 : 1);
  }

 private:
  const char* self_;
};

}  // namespace

int main(int argc, char** argv) {
  // umockdev delivers the chip's plug events only inside a process it runs.
  qel::sim::RunUnderUmockdev(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OneProcessPerTest(argv[0]));
  return RUN_ALL_TESTS();
}
