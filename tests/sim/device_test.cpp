// The simulated device over its socket, as the link sees it: the OPEN/BUSY line, request and
// reply frames, what ends up in memory, and every fault switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "sim/devsim.h"
#include "sim/sha256.h"
#include "support/sim_client.h"

namespace qel::sim {
namespace {

using namespace std::chrono_literals;
using support::BlockWrite;
using support::Bytes;
using support::CheckRead;
using support::Client;
using support::kOpening;
using support::kReadVersion;
using support::kReset;
using support::TempDir;

// Bounds a wait for the device's own thread (a hang), nothing else.
constexpr auto kHang = 10s;

// Connects until the device greets with OPEN (it lets go of a closed holder, or plugs back in,
// on its own thread); the last line it said, or "" when nothing listened.
std::string ConnectUntilOpen(Client& c, const std::string& where) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  std::string line = c.Connect(where);
  // Both "BUSY" and "" mean try again, so the loop covers a holder that is still being let go as
  // well as a socket that is not back yet. On timeout the last line is returned, and the caller's
  // comparison with "OPEN" then shows which of the two it was.
  while (line != "OPEN" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    line = c.Connect(where);
  }
  return line;
}

// GoogleTest builds a fresh fixture for each test, so no memory, counters or socket carry over
// between tests. Members are destroyed in reverse order: the client goes first, then the device,
// and the folder holding its socket last.
class DeviceTest : public ::testing::Test {
 protected:
  // The "bus" subfolder is only named here, not made. Creating it is left to Plug, which is how
  // the tests can check its 0700 mode, or that a TCP device does not make it.
  Options Opts(Faults f = {}) {
    Options o;
    o.busDir = bus.path() + "/bus";
    o.faults = f;
    return o;
  }
  // Plugs the device and opens it as the loader would.
  void Start(Faults f = {}) {
    // The ASSERT_ macros need a void function and return from Start alone. After a failure here
    // the calling test still runs on, with the failure recorded.
    device = std::make_unique<Device>(Opts(f));
    std::string error;
    ASSERT_TRUE(device->Plug(&error)) << error;
    ASSERT_EQ(client.Connect(device->SocketPath()), "OPEN");
  }

  TempDir bus;
  std::unique_ptr<Device> device;
  Client client;
};

TEST_F(DeviceTest, SocketIsNamedByDescriptionAndSerialInAPrivateFolder) {
  Options o = Opts();
  o.serial = "A1";
  Device d(o);
  std::string error;
  ASSERT_TRUE(d.Plug(&error)) << error;
  EXPECT_EQ(d.SocketPath(), bus.path() + "/bus/QEL USB Interface@A1.sock");
  struct stat st {};
  ASSERT_EQ(::stat(d.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::stat((bus.path() + "/bus").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  d.Unplug();
  EXPECT_FALSE(std::filesystem::exists(d.SocketPath()));
}

TEST_F(DeviceTest, VersionReadAnswersTheStamp) {
  Start();
  auto reply = client.Exchange(kReadVersion);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 6u);
  EXPECT_EQ((*reply)[0], 0x00);
  EXPECT_EQ((*reply)[1], 0x02);
  // Bytes 4 and 5 of the reply carry the two halves of the stamp, which is 1.7 on a device that
  // nobody has stamped.
  EXPECT_EQ((*reply)[4], 1);
  EXPECT_EQ((*reply)[5], 7);
}

TEST_F(DeviceTest, FullLoadLandsInMemoryAndTheCheckMatches) {
  Start();
  Bytes image(kImageSize);
  // The fixed seed gives the same image on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  // kImageSize is 16640, which is 260 blocks of 64 bytes. It has to stay a multiple of 64, since
  // the slice below takes a full block each time and would otherwise run past the end of the
  // image.
  for (std::size_t addr = 0; addr < image.size(); addr += 64) {
    Bytes block(image.begin() + static_cast<std::ptrdiff_t>(addr),
                image.begin() + static_cast<std::ptrdiff_t>(addr + 64));
    auto reply = client.Exchange(BlockWrite(static_cast<std::uint16_t>(addr), block));
    ASSERT_TRUE(reply) << "block at " << addr;
    ASSERT_EQ((*reply)[0], 0x02);
  }
  Bytes mem = device->Memory();
  ASSERT_EQ(mem.size(), kMemorySize);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));
  // The first byte after the image still has the 0xFF of unwritten memory, so the last block did
  // not spill over.
  EXPECT_EQ(mem[kImageSize], 0xFF);

  unsigned sum = 0;
  for (std::uint8_t b : image) sum += b;
  auto check = client.Exchange(CheckRead(image.size()));
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)[0], 0x01);
  // The check is the two's complement of the sum's low byte. A low byte of 0x40 gives 256 - 64 =
  // 192; a low byte of 0 gives 256, which the cast wraps to 0.
  EXPECT_EQ((*check)[4], static_cast<std::uint8_t>(256 - (sum & 0xFF)));

  // Payload bytes 0x02 and 0x0A become the new stamp, 2 and 10. The summary prints the second half
  // in decimal, hence "2.10".
  auto stamp = client.Exchange({0x03, 0x03, 0xFD, 0x00, 0x02, 0x0A, 0x55});
  ASSERT_TRUE(stamp);
  EXPECT_EQ((*stamp)[0], 0x03);
  EXPECT_EQ(device->Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));

  const std::string summary = device->SummaryJson(0, kImageSize);
  EXPECT_NE(summary.find("\"sha256\":\"" + Sha256Hex(image) + "\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"stamp\":\"2.10\""), std::string::npos) << summary;
  // 260 block writes, one check read and one stamp write make 262 requests.
  EXPECT_NE(summary.find("\"requests\":262"), std::string::npos) << summary;
}

TEST_F(DeviceTest, ResetAndOpeningGetNoReplyAndResetCounts) {
  Start();
  // A stamp other than the initial 1.7 lets the later checks show that the reset kept it.
  device->SetStamp(2, 10);
  ASSERT_TRUE(client.Send(kOpening));
  ASSERT_TRUE(client.Send(kReset));
  // Neither frame is answered, so the request count is the one sign that both have arrived.
  // Without this wait the silence and the reset count below could be checked too early.
  ASSERT_TRUE(device->WaitForRequests(2, 5s));
  EXPECT_FALSE(client.ReadFrame(300ms));
  EXPECT_EQ(device->ResetCount(), 1);
  EXPECT_EQ(device->Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));
  // After the restart the bootloader answers again on the same connection.
  auto reply = client.Exchange(kReadVersion);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[5], 10);
  auto reqs = device->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].name, "opening");
  EXPECT_EQ(reqs[1].name, "reset");
  EXPECT_EQ(reqs[2].name, "read-version");
  EXPECT_EQ(reqs[2].payload, kReadVersion);
}

TEST_F(DeviceTest, BadFrameIsRecordedAndIgnored) {
  Start();
  // SendRaw puts these bytes on the wire as they stand, whereas Send takes a payload.
  ASSERT_TRUE(client.SendRaw({0x0F, 0x0F, 0x00, 0x02, 0xFD, 0x04}));
  ASSERT_TRUE(device->WaitForRequests(1, 5s));
  EXPECT_FALSE(client.ReadFrame(300ms));
  EXPECT_EQ(device->Requests()[0].name, "bad-frame");
  // A good frame straight afterwards is answered, so the bad one did not leave the device's
  // receiver stuck.
  EXPECT_TRUE(client.Exchange(kReadVersion));
}

TEST_F(DeviceTest, SecondConnectionIsBusyAndTheFirstStaysServed) {
  Start();
  Client second;
  EXPECT_EQ(second.Connect(device->SocketPath()), "BUSY");
  EXPECT_TRUE(second.ClosedByPeer(kHang));
  EXPECT_TRUE(client.Exchange(kReadVersion));
  // Once the holder lets go, the next open succeeds.
  client.Close();
  EXPECT_EQ(ConnectUntilOpen(second, device->SocketPath()), "OPEN");
  // Just the two connections greeted with OPEN count. ConnectUntilOpen may be refused a varying
  // number of times, and those BUSY answers are left out.
  EXPECT_EQ(device->ConnectionCount(), 2);
}

TEST_F(DeviceTest, TcpListenerGreetsServesAndReplugsOnTheSamePort) {
  Faults f;
  f.unplugAfterRequestN = 2;
  f.replugAfterMs = 100;
  Options o = Opts(f);
  o.tcpPort = 0;
  device = std::make_unique<Device>(o);
  std::string error;
  ASSERT_TRUE(device->Plug(&error)) << error;
  const std::string where = device->SocketPath();
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
  EXPECT_NE(where, "127.0.0.1:0");
  // Nothing appears in the bus folder.
  EXPECT_FALSE(std::filesystem::exists(bus.path() + "/bus"));

  ASSERT_EQ(client.Connect(where), "OPEN");
  Client second;
  EXPECT_EQ(second.Connect(where), "BUSY");
  auto reply = client.Exchange(kReadVersion);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[4], 1);
  // The second request unplugs; the device comes back on the port it had.
  ASSERT_TRUE(client.Send(kReadVersion));
  EXPECT_TRUE(client.ClosedByPeer(kHang));
  EXPECT_EQ(ConnectUntilOpen(second, where), "OPEN");
  EXPECT_EQ(device->SocketPath(), where);
  device->Unplug();
  // An empty line means that nothing listened: after Unplug the TCP port is closed too, not merely
  // answering BUSY.
  EXPECT_EQ(Client().Connect(where), "");
}

TEST_F(DeviceTest, BusyFaultRefusesEveryConnection) {
  Faults f;
  f.busy = true;
  device = std::make_unique<Device>(Opts(f));
  ASSERT_TRUE(device->Plug(nullptr));
  EXPECT_EQ(client.Connect(device->SocketPath()), "BUSY");
  EXPECT_TRUE(client.ClosedByPeer(kHang));
  EXPECT_EQ(device->ConnectionCount(), 0);
}

// Three version reads under one fault: which replies come, and how.
TEST_F(DeviceTest, ReplyFaults) {
  enum class Seen { kGood, kNone, kBad };
  struct Case {
    const char* what;
    Faults faults;
    // What is expected for each of the three requests, in order.
    Seen seen[3];
  };
  // Builds a Faults with one switch changed and the rest at their defaults, so each case tests a
  // single fault.
  auto with = [](auto set) {
    Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"none", {}, {Seen::kGood, Seen::kGood, Seen::kGood}},
      {"never",
       with([](Faults& f) { f.neverReply = true; }),
       {Seen::kNone, Seen::kNone, Seen::kNone}},
      {"drop 2nd",
       with([](Faults& f) { f.dropReplyN = 2; }),
       {Seen::kGood, Seen::kNone, Seen::kGood}},
      {"silent after the 1st",
       with([](Faults& f) { f.silentAfterReplyN = 1; }),
       {Seen::kGood, Seen::kNone, Seen::kNone}},
      {"corrupt 3rd",
       with([](Faults& f) { f.corruptReplyN = 3; }),
       {Seen::kGood, Seen::kGood, Seen::kBad}},
      {"unplug on 2nd request",
       with([](Faults& f) { f.unplugAfterRequestN = 2; }),
       {Seen::kGood, Seen::kNone, Seen::kNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.faults);
    for (int i = 0; i < 3; ++i) {
      // A send may fail only where no reply is expected. In the unplug case the connection is
      // closed after request 2, so the third send can find it gone.
      ASSERT_TRUE(client.Send(kReadVersion) || c.seen[i] == Seen::kNone);
      // Silence can be shown only by waiting it out, so that wait is short. An expected reply gets
      // a generous bound, which costs nothing when the reply comes promptly.
      auto f = client.ReadFrame(c.seen[i] == Seen::kNone ? 300ms : 3000ms);
      Seen got =
          !f ? Seen::kNone : (f->result == FrameReader::Result::kGood ? Seen::kGood : Seen::kBad);
      EXPECT_EQ(got, c.seen[i]) << "reply " << i + 1;
    }
    // Takes this case's device off the bus before the next one is plugged under the same socket
    // name, since Plug refuses a name that is still live.
    device.reset();
  }
}

TEST_F(DeviceTest, FaultCountsStartWhenTheFaultsAreSet) {
  Start();
  ASSERT_TRUE(client.Exchange(kReadVersion));
  Faults f;
  // This is the device's second reply overall but the first since SetFaults, so a count kept from
  // the start would not drop it.
  f.dropReplyN = 1;
  device->SetFaults(f);
  ASSERT_TRUE(client.Send(kReadVersion));
  EXPECT_FALSE(client.ReadFrame(300ms));
  EXPECT_TRUE(client.Exchange(kReadVersion));
}

// The only timing here is the lower bound the fault promises: a late reply must miss the
// loader's 1000 ms wait, a delayed one must not come early.
TEST_F(DeviceTest, LateAndDelayedRepliesComeAfterTheirTime) {
  struct Case {
    const char* what;
    Faults faults;
    std::chrono::milliseconds notBefore;
  };
  Faults late;
  late.lateReplyN = 1;
  Faults all;
  all.answerLate = true;
  Faults delayed;
  delayed.replyDelayMs = 200;
  const Case cases[] = {
      {"late 1st", late, 1000ms}, {"all late", all, 1000ms}, {"delay 200", delayed, 200ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.faults);
    // The clock starts before the send, so transit time can only lengthen the measured wait and a
    // slow machine cannot break the lower bound.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(kReadVersion));
    auto f = client.ReadFrame(10s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->result, FrameReader::Result::kGood);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.notBefore);
    device.reset();
  }
}

TEST_F(DeviceTest, LateReplyHoldsBackTheNextOneSoOrderIsKept) {
  Faults f;
  f.lateReplyN = 1;
  Start(f);
  ASSERT_TRUE(client.Send(kReadVersion));
  ASSERT_TRUE(client.Send(CheckRead(1)));
  auto first = client.ReadFrame(10s);
  auto second = client.ReadFrame(10s);
  ASSERT_TRUE(first && second);
  // The first payload byte tells the replies apart: 0x00 for the version read, 0x01 for the check
  // read. If the late reply did not hold back the other, the check would arrive first.
  EXPECT_EQ(first->payload()[0], 0x00);
  EXPECT_EQ(second->payload()[0], 0x01);
}

TEST_F(DeviceTest, WriteReplyByteAndWrongCheck) {
  Faults f;
  f.writeReplyFirstByte = 0x55;
  f.wrongCheck = true;
  Start(f);
  auto w = client.Exchange(BlockWrite(0, Bytes(64, 0x01)));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)[0], 0x55);
  EXPECT_EQ(device->Memory()[0], 0x01);  // stored all the same
  auto c = client.Exchange(CheckRead(64));
  ASSERT_TRUE(c);
  // 64 bytes of 0x01 sum to 64, so the true check is 256 - 64 = 192, and the fault must give
  // something else.
  EXPECT_NE((*c)[4], static_cast<std::uint8_t>(256 - 64));
}

TEST_F(DeviceTest, ReplyToOpeningEchoesIt) {
  Faults f;
  f.replyToOpening = true;
  Start(f);
  auto reply = client.Exchange(kOpening);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, kOpening);
}

TEST_F(DeviceTest, GarbageBeforeFramesIsDroppedByAReceiver) {
  Faults f;
  f.garbageBeforeFrames = true;
  Start(f);
  // Two rounds, because the junk comes before each frame and not just the first.
  for (int i = 0; i < 2; ++i) {
    auto reply = client.Exchange(kReadVersion);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[1], 0x02);
  }
  // Junk really was on the wire before each preamble.
  ASSERT_GT(client.raw().size(), 2 * EncodeFrame(Bytes(6, 0)).size());
  EXPECT_NE(client.raw()[0], 0x0F);
}

TEST_F(DeviceTest, OversizedFrameComesOnceBeforeTheFirstReply) {
  Faults f;
  f.oversizedFrame = true;
  Start(f);
  ASSERT_TRUE(client.Send(kReadVersion));
  // One request brings two frames here: the oversized one first, then the real reply, which must
  // still be readable after it.
  auto big = client.ReadFrame(3s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->result, FrameReader::Result::kBad);  // longer than any store
  auto reply = client.ReadFrame(3s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, FrameReader::Result::kGood);
  // An oversized body of 251+ bytes was sent: longer than the loader's reply slot.
  EXPECT_GT(client.raw().size(), 2u + 251u + 1u);
  EXPECT_TRUE(client.Exchange(kReadVersion));
}

TEST_F(DeviceTest, UnplugAfterBlocksThenReplug) {
  Faults f;
  // Block writes are counted: the first is answered as usual, and the second is stored but closes
  // the connection in place of a reply.
  f.unplugAfterBlocks = 2;
  f.replugAfterMs = 200;
  Start(f);
  ASSERT_TRUE(client.Exchange(BlockWrite(0, Bytes(64, 0x11))));
  ASSERT_TRUE(client.Send(BlockWrite(64, Bytes(64, 0x22))));
  EXPECT_TRUE(client.ClosedByPeer(kHang));
  EXPECT_FALSE(client.ReadFrame(50ms));
  // The block that triggered it was received, so it is stored.
  EXPECT_EQ(device->Memory()[64], 0x22);

  // Back on the bus within a generous bound, memory kept, and not unplugged a second time.
  ASSERT_EQ(ConnectUntilOpen(client, device->SocketPath()), "OPEN");
  EXPECT_TRUE(device->Plugged());
  // Two more blocks after the replug: a fault that started counting again would unplug at the
  // second of them.
  EXPECT_TRUE(client.Exchange(BlockWrite(128, Bytes(64, 0x33))));
  EXPECT_TRUE(client.Exchange(BlockWrite(192, Bytes(64, 0x44))));
  EXPECT_EQ(device->Memory()[0], 0x11);
}

TEST_F(DeviceTest, UnplugWithoutReplugStaysAwayUntilPlugged) {
  Faults f;
  f.unplugAfterRequestN = 1;
  Start(f);
  ASSERT_TRUE(client.Send(kReadVersion));
  EXPECT_TRUE(client.ClosedByPeer(kHang));
  // The fault unplugs on the device's own thread, and the client can see the connection close
  // before Plugged() turns false, so the state is polled.
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (device->Plugged() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(device->Plugged());
  EXPECT_FALSE(std::filesystem::exists(device->SocketPath()));
  ASSERT_TRUE(device->Plug(nullptr));
  EXPECT_EQ(client.Connect(device->SocketPath()), "OPEN");
}

TEST_F(DeviceTest, UnplugClosesTheConnectionAndPlugBringsItBack) {
  Start();
  ASSERT_TRUE(client.Exchange(BlockWrite(0, Bytes(64, 0x5A))));
  device->Unplug();
  EXPECT_TRUE(client.ClosedByPeer(kHang));
  // No polling is needed here: Unplug was called from this thread and has finished its work by the
  // time it returns.
  EXPECT_FALSE(device->Plugged());
  EXPECT_FALSE(std::filesystem::exists(device->SocketPath()));
  ASSERT_TRUE(device->Plug(nullptr));
  ASSERT_EQ(client.Connect(device->SocketPath()), "OPEN");
  // Memory belongs to the Device object and not to its time on the bus, so it survives an unplug
  // and a new Plug.
  EXPECT_EQ(device->Memory()[0], 0x5A);
  EXPECT_TRUE(client.Exchange(kReadVersion));
}

TEST_F(DeviceTest, PlugRefusesALiveNameAndReplacesAStaleOne) {
  Start();
  // Same options, hence the same socket path as the device that Start plugged.
  Device twin(Opts());
  std::string error;
  EXPECT_FALSE(twin.Plug(&error));
  EXPECT_NE(error.find("already plugged"), std::string::npos) << error;
  device.reset();

  // A socket file nobody listens on, as a killed simulator leaves it.
  const std::string path = Opts().busDir + "/QEL USB Interface.sock";
  // bind creates the socket file and close does not remove it. With no listen call and no owner,
  // what remains is a name that refuses connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the final zero of the zeroed struct, so the
  // path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  Device fresh(Opts());
  ASSERT_TRUE(fresh.Plug(&error)) << error;
  EXPECT_EQ(client.Connect(path), "OPEN");
}

TEST_F(DeviceTest, PlugRefusesNamesTheBusCannotCarry) {
  struct Case {
    std::string description;
    std::string serial;
    const char* reason;
  };
  // The socket path must fit sun_path, which is 108 bytes on Linux, so 120 characters are too many
  // even without the folder. A '/' would split the file name, and '@' is what separates
  // description from serial.
  const Case cases[] = {
      {std::string(120, 'x'), "", "too long"},
      {"", "", "cannot name"},
      {"a/b", "", "cannot name"},
      {"QEL@USB", "", "cannot name"},  // would read as description "QEL", serial "USB"
      {"QEL USB Interface", "1@2", "cannot name"},
  };
  for (const Case& c : cases) {
    Options o = Opts();
    o.description = c.description;
    o.serial = c.serial;
    Device d(o);
    std::string error;
    EXPECT_FALSE(d.Plug(&error)) << c.description;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // With a serial, an '@' in the description is unambiguous.
  Options o = Opts();
  // The name becomes "QEL@USB@7": split at its last '@', it gives back the description "QEL@USB"
  // and the serial "7".
  o.description = "QEL@USB";
  o.serial = "7";
  Device d(o);
  EXPECT_TRUE(d.Plug(nullptr));
}

TEST_F(DeviceTest, LogHasOneLinePerFrameAndTheSummary) {
  Options o = Opts();
  o.logPath = bus.path() + "/log.jsonl";
  device = std::make_unique<Device>(o);
  ASSERT_TRUE(device->Plug(nullptr));
  ASSERT_EQ(client.Connect(device->SocketPath()), "OPEN");
  // 0x40C0 is 16576, the start of the last block: 16576 + 64 = 16640, the end of the image. In the
  // logged payload the address appears low byte first, as "c040", followed by 64 zero bytes
  // written as 128 hex digits.
  ASSERT_TRUE(client.Exchange(BlockWrite(0x40C0, Bytes(64, 0x00))));
  ASSERT_TRUE(client.Send(kReset));
  // The reset has no reply to wait for, so the count is awaited before the summary is written;
  // otherwise the summary could come before the reset.
  ASSERT_TRUE(device->WaitForRequests(2, 5s));
  device->LogSummary(0, kImageSize);

  std::ifstream in(o.logPath);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("{\"t_ms\":", 0), 0u) << lines[0];
  EXPECT_NE(
      lines[0].find("\"name\":\"write-block\",\"payload\":\"0202c040" + std::string(128, '0')),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"reply\":\"0202c040\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"name\":\"reset\",\"payload\":\"0000\""), std::string::npos);
  // Blocks that were not written read as 0xFF, so the expected hash covers 16576 bytes of 0xFF and
  // then 64 zeros.
  Bytes expected(kImageSize, 0xFF);
  std::fill(expected.begin() + 0x40C0, expected.end(), 0x00);
  EXPECT_EQ(lines[2], "{\"summary\":true,\"sha256\":\"" + Sha256Hex(expected) +
                          "\",\"from\":0,\"to\":16640,\"stamp\":\"1.7\",\"resets\":1,"
                          "\"requests\":2}");
}

// As the programs run it: no history, yet the log, the wait and the summary count every frame.
TEST_F(DeviceTest, WithoutTheHistoryEveryFrameIsStillCounted) {
  Options o = Opts();
  o.logPath = bus.path() + "/log.jsonl";
  o.keepRequests = false;
  device = std::make_unique<Device>(o);
  ASSERT_TRUE(device->Plug(nullptr));
  ASSERT_EQ(client.Connect(device->SocketPath()), "OPEN");
  ASSERT_TRUE(client.Exchange(BlockWrite(0x40C0, Bytes(64, 0x00))));
  ASSERT_TRUE(client.Exchange(kReadVersion));
  ASSERT_TRUE(client.Send(kReset));
  ASSERT_TRUE(device->WaitForRequests(3, 5s));
  // No fourth frame was sent, so this must time out, which shows that the wait above succeeded by
  // counting and not by returning true regardless.
  EXPECT_FALSE(device->WaitForRequests(4, 100ms));
  EXPECT_TRUE(device->Requests().empty());
  EXPECT_EQ(device->RequestCount(), 3u);
  EXPECT_NE(device->LogSummary(0, kImageSize).find("\"resets\":1,\"requests\":3}"),
            std::string::npos);

  std::ifstream in(o.logPath);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Frames are numbered from 1. The comma after the number stops 1 from matching a longer number
    // such as 10.
    EXPECT_NE(lines[i].find("\"n\":" + std::to_string(i + 1) + ","), std::string::npos) << lines[i];
  }
}

TEST_F(DeviceTest, SummaryRangeIsClippedToMemory) {
  // The device is not plugged: the summary needs its memory, not the bus.
  Device d(Opts());
  // Both ends lie beyond the 65536 bytes of memory and are clipped to 65536. The range is then
  // empty, so the hash must be that of no input at all.
  const std::string s = d.SummaryJson(70000, 90000);
  EXPECT_NE(s.find("\"from\":65536,\"to\":65536"), std::string::npos) << s;
  EXPECT_NE(s.find(Sha256Hex({})), std::string::npos) << s;
}

}  // namespace
}  // namespace qel::sim
