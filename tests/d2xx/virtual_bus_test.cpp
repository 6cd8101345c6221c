/*
 * Runs the driver calls against a bus made of local sockets: the test places sockets in a folder,
 * and the code under test finds, opens, lists and watches them there. The naming tests need only
 * the environment, while the VirtualBus fixture gives each test a fresh folder and a baseline
 * count taken before a device is plugged in. From there a test plays both ends, sending and
 * receiving through its SocketDevice and checking the result through the FT_ handle. The bus is
 * found through environment variables, which belong to the whole process, so tests that change
 * them put them back or point them at a folder of their own. SocketSide at the end runs the shared
 * driver contract over the same kind of socket.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "d2xx/backend.h"
#include "d2xx/d2xx.h"
#include "d2xx/virtual_bus.h"
#include "driver_contract.h"
#include "support/private_bus.h"
#include "support/socket_device.h"

namespace qel::d2xx::testing {
namespace {

namespace fs = std::filesystem;
using support::Greeting;
using support::MakeStaleSocket;
using support::SocketDevice;

// The socket names below spell this text out again in front of ".sock" or "@serial.sock"; the two
// must stay equal, or the opens find no device.
constexpr const char* kDescription = "QEL USB Interface";

// Opens by description alone, so with several matching sockets the driver picks the one. Callers
// pass a handle set to null and check that a refused open leaves it null.
FT_STATUS Open(const char* description, FT_HANDLE* handle) {
  return FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, handle);
}

// Each test gets a bus of its own, so runs and tests never see each other's devices.
class VirtualBus : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The count comes after the bus is up and
  // before the test adds a socket, so later checks can be written as baseline_ plus the sockets of
  // the test.
  void SetUp() override {
    bus_.emplace();
    ASSERT_TRUE(bus_->ok());
    root_ = bus_->root();
    baseline_ = Count();  // real FTDI chips, if the machine has any
  }
  // Runs after the test body has returned, so the SocketDevice locals of the test are gone before
  // the folder they live in.
  void TearDown() override { bus_.reset(); }

  // Optional so that the bus is built in SetUp, where an ASSERT can stop the test, and not in the
  // fixture's constructor, where it cannot be used.
  std::optional<support::PrivateBus> bus_;
  std::string root_;
  DWORD baseline_ = 0;
};

// Works on names only, without the fixture: no folder has to exist for the paths it asks about.
TEST(VirtualBusNames, BusDirFollowsEnvironment) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // A copy, since the setenv calls below may invalidate the pointer that getenv returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  // The user id keeps users who share /tmp apart: for uid 1000 the folder is /tmp/qel-usb-1000.
  std::string fallback = "/tmp/qel-usb-" + std::to_string(getuid());
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/qel-usb"},
      {nullptr, fallback},
      {"", fallback},
  };
  // An empty variable has to count as unset. Taken literally it would give "/qel-usb", a folder at
  // the root of the file system.
  for (const auto& c : cases) {
    if (c.xdg) {
      setenv("XDG_RUNTIME_DIR", c.xdg, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(VirtualBusDir(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(VirtualDevicePath(kDescription), "/run/user/7/qel-usb/QEL USB Interface.sock");
  // A serial goes between the description and ".sock", led by '@'; without one, as in the line
  // above, there is no '@' at all. The next test takes such names apart again.
  EXPECT_EQ(VirtualDevicePath(kDescription, "A1"), "/run/user/7/qel-usb/QEL USB Interface@A1.sock");
  // The checks above are EXPECTs, so a failed one still gets here. A variable that was unset is
  // unset again, not left empty, for the tests that run later in this process.
  if (restore) {
    setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(VirtualBusNames, DescriptionAndSerialFromSocketName) {
  struct Case {
    const char* name;
    std::optional<std::string> description;
    std::string serial;
  } cases[] = {
      {"QEL USB Interface.sock", "QEL USB Interface", ""},
      {"QEL USB Interface@A1B2.sock", "QEL USB Interface", "A1B2"},
      {"a@b@c.sock", "a@b", "c"},  // the serial follows the last '@'
      {"x@.sock", "x", ""},
      {".sock", std::nullopt, ""},
      {"@serial.sock", std::nullopt, ""},  // no description: no device, so no serial either
      {"x.socket", std::nullopt, ""},
      {"x.sock.old", std::nullopt, ""},
      {"x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescriptionFromSocketName(c.name), c.description);
    EXPECT_EQ(SerialFromSocketName(c.name), c.serial);
  }
}

// Both the name and the kind of file decide. Of the eight entries made here three count: a, b and
// c. The others fail on the ending, on the empty description, or on being a plain file or a
// folder.
TEST_F(VirtualBus, CountsOnlyDeviceSockets) {
  SocketDevice a("QEL USB Interface.sock", Greeting::kOpen);
  SocketDevice b("QEL USB Interface@1234.sock", Greeting::kOpen);
  // Held by pointer so that it can be unplugged in mid-test, while the others stay.
  auto c = std::make_unique<SocketDevice>("Other Device.sock", Greeting::kOpen);
  // Things in the folder that are not devices.
  SocketDevice notSock("listener.socket", Greeting::kOpen);
  SocketDevice noName(".sock", Greeting::kOpen);
  std::string dir = VirtualBusDir();
  ASSERT_GE(open((dir + "/plain file.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), 0);
  // The ending is right, but this is a folder and not a socket.
  ASSERT_TRUE(fs::create_directory(dir + "/folder.sock"));
  ASSERT_GE(open((dir + "/notes.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), 0);

  EXPECT_EQ(Count(), baseline_ + 3);
  c.reset();  // unplugged and its socket removed
  EXPECT_EQ(Count(), baseline_ + 2);
}

// A missing folder is an ordinary state, the same as an empty bus: the count succeeds, and the
// open says not found instead of reporting an error.
TEST_F(VirtualBus, MissingBusFolderCountsNothing) {
  fs::remove_all(VirtualBusDir());
  EXPECT_EQ(Count(), baseline_);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(Open(kDescription, &h), FT_DEVICE_NOT_FOUND);
}

// The whole description is compared, upper and lower case told apart, and a serial in the name
// does not matter. The last case splits at its last '@' into "QEL USB Interface@x" and "y", so its
// description is a different one.
TEST_F(VirtualBus, OpenMatchesDescriptionExactly) {
  struct Case {
    const char* socketName;
    FT_STATUS want;
  } cases[] = {
      {"QEL USB Interface.sock", FT_OK},
      {"QEL USB Interface@77.sock", FT_OK},
      {"QEL USB Interface Extra.sock", FT_DEVICE_NOT_FOUND},
      {"QEL USB Interfac.sock", FT_DEVICE_NOT_FOUND},
      {"qel usb interface.sock", FT_DEVICE_NOT_FOUND},
      {"QEL USB Interface@x@y.sock", FT_DEVICE_NOT_FOUND},  // its description has an '@'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socketName);
    // Lives for one round only, so each case is alone on the bus; a match left from an earlier
    // case would let a later open succeed.
    SocketDevice dev(c.socketName, Greeting::kOpen);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(Open(kDescription, &h), c.want);
    if (c.want == FT_OK) {
      EXPECT_NE(h, nullptr);
      EXPECT_EQ(FT_Close(h), FT_OK);
    }
  }
}

// The name matches exactly, yet the result is "not found" and not "not opened": an entry that is
// no socket is treated as absent, not as a device that refuses.
TEST_F(VirtualBus, PlainFileWithDeviceNameIsNotADevice) {
  std::string path = VirtualDevicePath(kDescription);
  ASSERT_GE(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), 0);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(Open(kDescription, &h), FT_DEVICE_NOT_FOUND);
}

// After connecting, the open waits for the device's answer, and only OPEN gives a handle. All
// other outcomes are "not opened", since a socket of that name exists; "not found" is kept for
// when nothing matches.
TEST_F(VirtualBus, OpenHandshake) {
  struct Case {
    const char* what;
    std::optional<Greeting> answer;  // nothing: a stale socket nobody listens on
    FT_STATUS want;
  } cases[] = {
      {"OPEN", Greeting::kOpen, FT_OK},
      {"OPEN after 150 ms", Greeting::kLate, FT_OK},
      {"BUSY", Greeting::kBusy, FT_DEVICE_NOT_OPENED},
      {"other line", Greeting::kGarbage, FT_DEVICE_NOT_OPENED},
      {"silent", Greeting::kSilent, FT_DEVICE_NOT_OPENED},
      {"stale socket", std::nullopt, FT_DEVICE_NOT_OPENED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SocketDevice> dev;
    if (c.answer) {
      dev = std::make_unique<SocketDevice>("QEL USB Interface.sock", *c.answer);
    } else {
      // The file has the right name, but no one accepts connections on it, so the open must fail
      // without a handshake.
      MakeStaleSocket("QEL USB Interface.sock");
    }
    FT_HANDLE h = nullptr;
    auto start = Clock::now();
    EXPECT_EQ(Open(kDescription, &h), c.want);
    // Matters most for the silent device: the open has to give up by itself when no answer comes.
    EXPECT_LT(Clock::now() - start, kHangBound);
    if (c.want == FT_OK) {
      EXPECT_EQ(FT_Close(h), FT_OK);
    } else {
      EXPECT_EQ(h, nullptr);
    }
    // The device goes first, then its file. The stale socket has no SocketDevice to clean up after
    // it, and removing a path that is already gone is no error. The next case needs the name free.
    dev.reset();
    fs::remove(VirtualDevicePath(kDescription));
  }
}

// The socket bus is used only when asked for, and only from a folder and sockets that are the
// user's own; otherwise it is ignored with one line on standard error that says why.
TEST_F(VirtualBus, UsedOnlyOnRequestAndOnlyWhatIsTheUsersOwn) {
  // The cases that use this run as root, uid 0, so any other id makes a foreign owner.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    const char* variable;  // nullptr: unset
    mode_t folderMode;
    bool foreignFolder;
    bool foreignSocket;
    const char* said;  // nullptr: nothing on standard error, and the device is used
  } cases[] = {
      {"asked for", "1", 0700, false, false, nullptr},
      {"not asked for", nullptr, 0700, false, false, "used only with QEL_VIRTUAL_USB=1"},
      {"asked for with another value", "yes", 0700, false, false, "used only with"},
      {"switched off", "0", 0700, false, false, "used only with"},
      {"folder others may enter", "1", 0755, false, false, "its mode is not 0700"},
      {"folder others may write", "1", 0733, false, false, "its mode is not 0700"},
      {"folder of another user", "1", 0700, true, false, "it belongs to another user"},
      {"socket of another user", "1", 0700, false, true, "it belongs to another user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.foreignFolder || c.foreignSocket) && geteuid() != 0) {
      ADD_FAILURE() << "needs root to make files of another user";  // the suite runs as root
      continue;
    }
    // A folder of its own per case: each reason is said once per folder.
    std::string runtime = root_ + "/case" + std::to_string(n++);
    // The outer folder comes first because mkdir makes one level only, and the variable is set
    // before VirtualBusDir() is asked, since its answer follows it: the first case works in
    // case0/qel-usb under root_.
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    ASSERT_EQ(mkdir(VirtualBusDir().c_str(), 0700), 0);
    SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen);
    // Set after the device is in place, so the device starts in a proper folder and only the
    // tested property is off. chmod also gives the exact mode, where mkdir's is cut by the umask:
    // 0733 under a umask of 022 would become 0711.
    ASSERT_EQ(chmod(VirtualBusDir().c_str(), c.folderMode), 0);
    if (c.foreignFolder) {
      ASSERT_EQ(chown(VirtualBusDir().c_str(), kOther, kOther), 0);
    }
    if (c.foreignSocket) {
      // Changes the owner of the entry itself, and would not follow it if it were a link. The
      // folder stays the user's own, so the socket alone is the reason for the refusal.
      ASSERT_EQ(lchown(VirtualDevicePath(kDescription).c_str(), kOther, kOther), 0);
    }
    if (c.variable) {
      ASSERT_EQ(setenv(kVirtualBusVariable, c.variable, 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kVirtualBusVariable), 0);
    }

    ::testing::internal::CaptureStderr();
    DWORD counted = Count();
    // With the open and the count after it, the folder is looked at four times in all. A reason
    // given on each look would show up below as more than one line.
    Count();
    FT_HANDLE h = nullptr;
    FT_STATUS st = Open(kDescription, &h);
    if (st == FT_OK) FT_Close(h);
    Count();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.said == nullptr) {
      EXPECT_EQ(counted, baseline_ + 1);
      EXPECT_EQ(st, FT_OK);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(counted, baseline_);
      // What is ignored looks like an empty bus to the caller; the reason appears on standard
      // error only.
      EXPECT_EQ(st, FT_DEVICE_NOT_FOUND);
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, once: " << err;
    }
  }
  // Whatever value the last case left, the bus is switched on again from here.
  setenv(kVirtualBusVariable, "1", 1);
}

// All three sockets match the description, so the open may run into the silent ones first. It has
// to go on after each of them gives no answer, and not report the first failure.
TEST_F(VirtualBus, SilentSocketsDoNotHideAGoodDeviceBesideThem) {
  SocketDevice one("QEL USB Interface@1.sock", Greeting::kSilent);
  SocketDevice two("QEL USB Interface@2.sock", Greeting::kSilent);
  SocketDevice good("QEL USB Interface@3.sock", Greeting::kOpen);
  FT_HANDLE h = nullptr;
  auto start = Clock::now();
  ASSERT_EQ(Open(kDescription, &h), FT_OK);
  EXPECT_LT(Clock::now() - start, kHangBound);
  // A byte sent by this device and seen on the handle proves that the open ended at the third
  // socket.
  ASSERT_TRUE(good.Send({0x33}));
  EXPECT_EQ(WaitForQueue(h, 1), std::make_pair(FT_OK, DWORD{1}));
  EXPECT_EQ(FT_Close(h), FT_OK);
}

// The search's wait over the socket bus: woken by the folder's changes, asleep otherwise.
TEST_F(VirtualBus, DeviceChangeWaitEndsWhenASocketComesOrGoes) {
  struct Case {
    const char* what;
    bool plug;  // else an unplug
  } cases[] = {{"plug", true}, {"unplug", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For the unplug case the device must exist before the count below; otherwise its arrival
    // would be the change that ends the wait, and not its departure.
    auto dev = c.plug ? nullptr
                      : std::make_unique<SocketDevice>("QEL USB Interface.sock", Greeting::kOpen);
    // Marks what this thread has seen. The wait ends on a change after this point, even one that
    // comes before the wait has begun.
    Count();
    std::jthread other([&] {
      std::this_thread::sleep_for(milliseconds(50));
      if (c.plug) {
        dev = std::make_unique<SocketDevice>("QEL USB Interface.sock", Greeting::kOpen);
      } else {
        dev.reset();
      }
    });
    auto start = Clock::now();
    WaitForDeviceChange(100000);
    EXPECT_LT(Clock::now() - start, kHangBound);
    // The wait may end as soon as the folder changes, while the other thread is still inside the
    // device's constructor or destructor. Joining first makes the count below see the finished
    // state.
    other.join();
    EXPECT_EQ(Count(), baseline_ + (c.plug ? 1 : 0));
  }
}

TEST_F(VirtualBus, DeviceChangeWaitSeesTheFolderMadeAfterItBegan) {
  fs::remove_all(VirtualBusDir());
  Count();
  WaitForDeviceChange(0);  // the watch now follows the folder that is not there
  // Declared before the threads: locals go in reverse order and a jthread joins in its destructor,
  // so the thread that assigns this has ended before it is destroyed.
  std::unique_ptr<SocketDevice> dev;
  std::jthread other([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // Only the folder appears here, with no socket in it; that alone has to end the wait.
    mkdir(VirtualBusDir().c_str(), 0700);
  });
  auto start = Clock::now();
  WaitForDeviceChange(100000);
  EXPECT_LT(Clock::now() - start, kHangBound);
  other.join();
  // And the new folder itself is watched from the next wait on.
  Count();
  std::jthread plug([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // Ends the second wait only if the watch has moved on to the folder made a moment ago.
    dev = std::make_unique<SocketDevice>("QEL USB Interface.sock", Greeting::kOpen);
  });
  start = Clock::now();
  WaitForDeviceChange(100000);
  EXPECT_LT(Clock::now() - start, kHangBound);
  plug.join();
  EXPECT_EQ(Count(), baseline_ + 1);
}

// Shows that the wait really sleeps. The device is plugged in, opened and closed first, and late
// news of that is used up; then a wait of 300 ms must last its full time. A wait that reacted to
// opens, or that polled and returned early, would fail here.
TEST_F(VirtualBus, DeviceChangeWaitSleepsWhileNothingChanges) {
  SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open(kDescription, &h), FT_OK);  // an open is no change of the folder
  FT_Close(h);
  WaitForDeviceChange(1000);  // takes the plug-in above, which the watch may tell late
  Count();
  auto start = Clock::now();
  WaitForDeviceChange(300);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
}

// The second open meets the held device, gets BUSY and goes on to the next match. Once both are
// held, the result is "not opened" and not "not found", because matching devices do exist.
TEST_F(VirtualBus, HeldDeviceIsSkippedForAFreeOne) {
  SocketDevice one("QEL USB Interface@1.sock", Greeting::kOpen);
  SocketDevice two("QEL USB Interface@2.sock", Greeting::kOpen);
  FT_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(Open(kDescription, &h1), FT_OK);
  ASSERT_EQ(Open(kDescription, &h2), FT_OK);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(Open(kDescription, &h3), FT_DEVICE_NOT_OPENED);  // both answer BUSY now

  // The two handles reach different devices.
  ASSERT_TRUE(one.Send({0x11}));
  // Two bytes here against one above, so the counts tell the devices apart: h1 must be the one
  // named "@1" and h2 the one named "@2". Swapped handles would show 2 and 1.
  ASSERT_TRUE(two.Send({0x22, 0x22}));
  EXPECT_EQ(WaitForQueue(h1, 1), std::make_pair(FT_OK, DWORD{1}));
  EXPECT_EQ(WaitForQueue(h2, 2), std::make_pair(FT_OK, DWORD{2}));
  EXPECT_EQ(FT_Close(h1), FT_OK);
  EXPECT_EQ(FT_Close(h2), FT_OK);
}

// The serial is the name's part after the description's '@': the open by serial takes only
// that device, and the list tells each device's serial and whether it could be opened now.
TEST_F(VirtualBus, OpenBySerialAndTheListOfDevices) {
  SocketDevice a("QEL USB Interface@A1.sock", Greeting::kOpen);
  SocketDevice b("QEL USB Interface@B2.sock", Greeting::kOpen);
  SocketDevice busy("QEL USB Interface@C3.sock", Greeting::kBusy);
  SocketDevice silent("QEL USB Interface@D4.sock", Greeting::kSilent);
  SocketDevice plain("QEL USB Interface.sock", Greeting::kOpen);
  SocketDevice other("Other@A1.sock", Greeting::kOpen);
  using State = DeviceInfo::State;

  // A null device in the last column marks an open that must fail; the others name the device that
  // the handle has to reach.
  const struct {
    const char* serial;
    FT_STATUS status;
    SocketDevice* reached;
  } opens[] = {
      {"B2", FT_OK, &b},
      {"A1", FT_OK, &a},  // not "Other@A1": the description must match too
      {"C3", FT_DEVICE_NOT_OPENED, nullptr},
      {"Z9", FT_DEVICE_NOT_FOUND, nullptr},
      {"B", FT_DEVICE_NOT_FOUND, nullptr},  // the whole serial, not a prefix
  };
  std::vector<FT_HANDLE> open;
  for (const auto& c : opens) {
    SCOPED_TRACE(c.serial);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(OpenBySerial(kDescription, c.serial, &h), c.status);
    if (c.reached == nullptr) continue;
    ASSERT_NE(h, nullptr);
    // The status alone would not show which socket was opened; a byte from the expected device
    // does.
    ASSERT_TRUE(c.reached->Send({0x5A}));
    EXPECT_EQ(WaitForQueue(h, 1), std::make_pair(FT_OK, DWORD{1}));
    // Kept open until the end of the test: this is why A1 and B2 are expected as held in the list
    // below.
    open.push_back(h);
  }

  const std::vector<DeviceInfo> list = ListDeviceInfo();
  // In byte order of the socket names: "Other" before "QEL", and the plain name before "@A1"
  // because '.' (0x2E) sorts before '@' (0x40). C3 and D4 both refuse an open with the same
  // status, but the list tells them apart: one answers BUSY, the other says nothing.
  const struct {
    const char* location;
    const char* description;
    const char* serial;
    State state;
  } expected[] = {
      {"Other@A1.sock", "Other", "A1", State::Free},
      {"QEL USB Interface.sock", kDescription, "", State::Free},
      {"QEL USB Interface@A1.sock", kDescription, "A1", State::Held},  // by our handles
      {"QEL USB Interface@B2.sock", kDescription, "B2", State::Held},
      {"QEL USB Interface@C3.sock", kDescription, "C3", State::Held},
      {"QEL USB Interface@D4.sock", kDescription, "D4", State::NotAnswering},
  };
  std::vector<DeviceInfo> virtualOnes;
  for (const DeviceInfo& d : list) {
    // On this bus the location is the socket's file name. Entries whose location starts with "usb
    // " are not sockets and depend on the machine, so they are left out.
    if (!d.location.starts_with("usb ")) virtualOnes.push_back(d);
  }
  // An ASSERT, because the loop below indexes both lists by the same position.
  ASSERT_EQ(virtualOnes.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].location);
    EXPECT_EQ(virtualOnes[i].location, expected[i].location);
    EXPECT_EQ(virtualOnes[i].description, expected[i].description);
    EXPECT_EQ(virtualOnes[i].serial, expected[i].serial);
    EXPECT_EQ(virtualOnes[i].state, expected[i].state);
  }

  for (FT_HANDLE h : open) FT_Close(h);
}

// The device sends three bytes right behind its answer, on the same stream. Whatever the open
// reads past the end of that line must go to the receive queue, or the first data of a quick
// device would be lost.
TEST_F(VirtualBus, BytesSentWithTheOpenLineAreKept) {
  SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen, std::string("\x0F\x0F\x04", 3));
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open(kDescription, &h), FT_OK);
  EXPECT_EQ(WaitForQueue(h, 3), std::make_pair(FT_OK, DWORD{3}));
  EXPECT_EQ(ReadBytes(h, 3), (Bytes{0x0F, 0x0F, 0x04}));
  FT_Close(h);
}

TEST_F(VirtualBus, WriteReachesTheDevice) {
  SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open(kDescription, &h), FT_OK);
  // The third byte is zero: data handled as text would stop there, and only two of the six bytes
  // would arrive.
  Bytes frame = {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04};
  DWORD written = 0;
  EXPECT_EQ(FT_Write(h, frame.data(), static_cast<DWORD>(frame.size()), &written), FT_OK);
  EXPECT_EQ(written, frame.size());
  EXPECT_EQ(dev.Receive(frame.size()), frame);
  FT_Close(h);
}

// What the contract cannot see: a reset also drops what sits in the socket, received and not
// yet looked at.
TEST_F(VirtualBus, ResetPurgesWhatWaitsInTheSocket) {
  SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen);
  FT_HANDLE h = nullptr;
  ASSERT_EQ(Open(kDescription, &h), FT_OK);
  // A local stream socket's send returns once the bytes sit in our receive queue.
  ASSERT_TRUE(dev.Send({4, 5}));
  // The queue is not asked before this, since asking would move the bytes up into the front's
  // buffer and the reset would no longer be tried on the socket itself.
  EXPECT_EQ(FT_ResetDevice(h), FT_OK);
  // Starts at a value other than zero, so a call that left it untouched would be noticed.
  DWORD q = 99;
  ASSERT_EQ(FT_GetQueueStatus(h, &q), FT_OK);
  EXPECT_EQ(q, 0u);
  FT_Close(h);
}

// Each call must look the handle up before using it, as the values here may point nowhere or at
// something else. No device is opened after the close, so the closed handle's value cannot have
// become valid again.
TEST_F(VirtualBus, BadHandlesAreRefusedByEveryCall) {
  SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen);
  FT_HANDLE closed = nullptr;
  ASSERT_EQ(Open(kDescription, &closed), FT_OK);
  ASSERT_EQ(FT_Close(closed), FT_OK);

  std::uint8_t byte = 0;
  DWORD n = 0;
  // All other arguments are good, so the status can come from the handle alone.
  const std::pair<const char*, std::function<FT_STATUS(FT_HANDLE)>> calls[] = {
      {"SetTimeouts", [](FT_HANDLE h) { return FT_SetTimeouts(h, 100, 100); }},
      {"ResetDevice", [](FT_HANDLE h) { return FT_ResetDevice(h); }},
      {"GetQueueStatus", [&](FT_HANDLE h) { return FT_GetQueueStatus(h, &n); }},
      {"Read", [&](FT_HANDLE h) { return FT_Read(h, &byte, 1, &n); }},
      {"Write", [&](FT_HANDLE h) { return FT_Write(h, &byte, 1, &n); }},
      {"WaitForRx", [](FT_HANDLE h) { return WaitForRx(h, 10); }},
      {"Close", [](FT_HANDLE h) { return FT_Close(h); }},
  };
  const std::pair<const char*, FT_HANDLE> handles[] = {
      {"null", nullptr},
      {"made up", reinterpret_cast<FT_HANDLE>(std::uintptr_t{0xDEADBEEF})},
      {"pointer to data", static_cast<FT_HANDLE>(&byte)},
      {"closed", closed},
  };
  // Four handles times seven calls, 28 checks in all. Closing the closed handle is among them: a
  // second close is refused like any other call.
  for (const auto& [handleName, handle] : handles) {
    for (const auto& [callName, call] : calls) {
      EXPECT_EQ(call(handle), FT_INVALID_HANDLE) << callName << " on a " << handleName << " handle";
    }
  }
}

TEST_F(VirtualBus, BadArgumentsAreRefused) {
  DWORD n = 0;
  // No device is plugged in yet, so the bad arguments of the opens below must be noticed before
  // the search, which would answer "not found".
  EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
  EXPECT_EQ(FT_ListDevices(&n, nullptr, 0), FT_INVALID_PARAMETER);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_DESCRIPTION, &h), FT_INVALID_PARAMETER);
  EXPECT_EQ(FT_OpenEx(kDescription, 1, &h), FT_INVALID_PARAMETER);  // by serial: not offered
  EXPECT_EQ(FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, nullptr), FT_INVALID_PARAMETER);

  // From here the handle is a good one, and the null pointer is the only thing wrong in each call.
  SocketDevice dev("QEL USB Interface.sock", Greeting::kOpen);
  ASSERT_EQ(Open(kDescription, &h), FT_OK);
  std::uint8_t byte = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, nullptr), FT_INVALID_PARAMETER);
  EXPECT_EQ(FT_Read(h, &byte, 1, nullptr), FT_INVALID_PARAMETER);
  EXPECT_EQ(FT_Read(h, nullptr, 1, &n), FT_INVALID_PARAMETER);
  EXPECT_EQ(FT_Write(h, nullptr, 1, &n), FT_INVALID_PARAMETER);
  EXPECT_EQ(FT_Close(h), FT_OK);
}

// Several link threads at once, each with its own device, while another one counts: the
// shared state (handle table, backends) is what this exercises, chiefly under ThreadSanitizer.
TEST_F(VirtualBus, ThreadsOpenUseAndCloseTheirOwnDevicesConcurrently) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<SocketDevice>> devices;
  for (int i = 0; i < kThreads; ++i) {
    // Every thread has a description of its own, dev0 to dev3. They never compete for a device, so
    // a failed open cannot be put down to another thread holding it.
    devices.push_back(
        std::make_unique<SocketDevice>("dev" + std::to_string(i) + ".sock", Greeting::kOpen));
  }
  std::atomic<bool> done{false};
  // The threads add to this instead of asserting, and it is checked once after all of them have
  // joined.
  std::atomic<int> failures{0};
  std::thread counter([&] {
    while (!done.load(std::memory_order_acquire)) {
      DWORD n = 0;
      // The sockets stay in the folder all the time, as only connections are closed, so a count
      // below four is a failure; real chips can only raise it.
      if (FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK || n < kThreads) {
        failures.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> users;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. The vector
    // is complete before the first thread starts, and each thread uses only its own element.
    users.emplace_back([&, i] {
      std::string description = "dev" + std::to_string(i);
      for (int round = 0; round < 20; ++round) {
        FT_HANDLE h = nullptr;
        if (Open(description.c_str(), &h) != FT_OK) {
          failures.fetch_add(1);
          // There is no handle to use or close, so this round ends here.
          continue;
        }
        std::uint8_t b = static_cast<std::uint8_t>(round);
        DWORD n = 0;
        if (FT_Write(h, &b, 1, &n) != FT_OK || FT_GetQueueStatus(h, &n) != FT_OK) {
          failures.fetch_add(1);
        }
        devices[static_cast<std::size_t>(i)]->CloseConnection();  // the next round opens it again
        FT_Close(h);
      }
    });
  }
  for (auto& t : users) t.join();
  // Set only after the users have joined, so the counting overlaps all of their opens and closes.
  // The counter is then joined before the failures are read and the devices destroyed.
  done.store(true, std::memory_order_release);
  counter.join();
  EXPECT_EQ(failures.load(), 0);
}

// The contract's device: a socket on a bus of the test's own.
class SocketSide {
 public:
  // The bus comes first, since the device puts its socket into that folder. A failed ASSERT only
  // leaves this function; the contract's SetUp then checks for a fatal failure before it opens
  // anything.
  void Plug() {
    bus_.emplace();
    ASSERT_TRUE(bus_->ok());
    dev_.emplace("QEL USB Interface.sock", Greeting::kOpen);
  }
  FT_STATUS Open(FT_HANDLE* h) { return FT_OpenEx(kDescription, FT_OPEN_BY_DESCRIPTION, h); }
  void Send(const Bytes& bytes) { ASSERT_TRUE(dev_->Send(bytes)); }
  // Calls the device's own Unplug and keeps the object, so dev_ stays valid until the side is
  // destroyed, after the contract's TearDown has closed the handle.
  void Unplug() { dev_->Unplug(); }

 private:
  std::optional<support::PrivateBus> bus_;
  std::optional<SocketDevice> dev_;  // unplugged before its bus goes
};

// Builds the contract's cases for this side; each one gets a new SocketSide and with it a bus of
// its own.
INSTANTIATE_TYPED_TEST_SUITE_P(SocketBus, DriverContract, SocketSide);

}  // namespace
}  // namespace qel::d2xx::testing
