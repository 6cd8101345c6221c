// The qel-devsim program as the fault campaign and the benchmark run it: READY line, options,
// and the summary at exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sha256.h"
#include "support/sim_client.h"

extern char** environ;

namespace qel::sim {
namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::Client;
using support::TempDir;

// Runs qel-devsim with its stdout on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), QEL_DEVSIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  // The next stdout line, without its newline; "" at end of output.
  std::string Line() {
    char buf[512];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

TEST(DevsimProgram, ServesUntilResetThenPrintsTheSummary) {
  TempDir dir;
  const std::string log = dir.path() + "/log.jsonl";
  Program p({"--bus-dir", dir.path(), "--stamp", "2.9", "--serial", "S7", "--exit-after-reset",
             "--hash-range", "0:64", "--log", log, "--write-reply-byte", "0x7"});
  // A bad value is refused before anything is plugged.
  EXPECT_EQ(p.Line(), "");
  EXPECT_EQ(p.Wait(), 2);

  Program q({"--bus-dir", dir.path(), "--stamp", "2.9", "--serial", "S7", "--exit-after-reset",
             "--hash-range", "0:64", "--log", log, "--write-reply-byte", "9", "--timeout-ms",
             "20000"});
  const std::string ready = q.Line();
  const std::string path = dir.path() + "/QEL USB Interface@S7.sock";
  ASSERT_EQ(ready, "READY " + path);
  Client c;
  ASSERT_EQ(c.Connect(path), "OPEN");
  auto version = c.Exchange(support::kReadVersion);
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)[4], 2);
  EXPECT_EQ((*version)[5], 9);
  auto w = c.Exchange(support::BlockWrite(0, Bytes(64, 0xFF)));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)[0], 9);
  ASSERT_TRUE(c.Send(support::kReset));

  const std::string summary = q.Line();
  EXPECT_EQ(q.Wait(), 0);
  const std::string expected =
      "{\"summary\":true,\"sha256\":\"" + Sha256Hex(Bytes(64, 0xFF)) +
      "\",\"from\":0,\"to\":64,\"stamp\":\"2.9\",\"resets\":1,\"requests\":3}";
  EXPECT_EQ(summary, expected);
  std::ifstream in(log);
  std::string line, last;
  int lines = 0;
  for (; std::getline(in, line); ++lines) last = line;
  EXPECT_EQ(lines, 4);
  EXPECT_EQ(last, expected);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DevsimProgram, SigtermEndsItAndFaultOptionsApply) {
  TempDir dir;
  Program p({"--bus-dir", dir.path(), "--description", "Other Device", "--drop-reply", "1",
             "--timeout-ms", "20000"});
  const std::string path = dir.path() + "/Other Device.sock";
  ASSERT_EQ(p.Line(), "READY " + path);
  Client c;
  ASSERT_EQ(c.Connect(path), "OPEN");
  ASSERT_TRUE(c.Send(support::kReadVersion));
  EXPECT_FALSE(c.ReadFrame(300ms));  // the first reply was dropped
  EXPECT_TRUE(c.Exchange(support::kReadVersion));
  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"requests\":2"), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

// SIGUSR1 between two loads: the summary so far, then the same memory with no faults and the
// device plugged in again after an unplug fault that would have left it gone.
TEST(DevsimProgram, Sigusr1ReportsClearsFaultsAndPlugsBackIn) {
  TempDir dir;
  Program p({"--bus-dir", dir.path(), "--unplug-after-request", "2", "--drop-reply", "1",
             "--hash-range", "0:64", "--timeout-ms", "20000"});
  const std::string path = dir.path() + "/QEL USB Interface.sock";
  ASSERT_EQ(p.Line(), "READY " + path);
  Client c;
  ASSERT_EQ(c.Connect(path), "OPEN");
  ASSERT_TRUE(c.Send(support::BlockWrite(0, Bytes(64, 0x5A))));
  EXPECT_FALSE(c.ReadFrame(300ms));  // reply 1 dropped
  ASSERT_TRUE(c.Send(support::kReadVersion));
  EXPECT_TRUE(c.ClosedByPeer(10s));  // request 2 unplugged it, with no replug asked for
  // The socket goes just after the connection (a bound that catches a hang only).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(path));

  p.Signal(SIGUSR1);
  const std::string summary = p.Line();
  EXPECT_NE(summary.find("\"sha256\":\"" + Sha256Hex(Bytes(64, 0x5A)) + "\""), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"requests\":2"), std::string::npos) << summary;
  EXPECT_EQ(p.Line(), "CLEARED");
  ASSERT_EQ(c.Connect(path), "OPEN");
  // Neither the drop nor the unplug fires again, counted from the clearing.
  EXPECT_TRUE(c.Exchange(support::kReadVersion));
  EXPECT_TRUE(c.Exchange(support::kReadVersion));
  EXPECT_TRUE(c.Exchange(support::BlockWrite(64, Bytes(64, 0x11))));
  p.Signal(SIGTERM);
  const std::string last = p.Line();
  EXPECT_NE(last.find("\"sha256\":\"" + Sha256Hex(Bytes(64, 0x5A)) + "\""), std::string::npos)
      << last;
  EXPECT_NE(last.find("\"requests\":5"), std::string::npos) << last;
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace qel::sim
