// qel-chipsim as a program: its command line, the command it runs and the status it returns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  // Stays -1 when no temporary file could be made. That would also pass the "any failure" check
  // for a -2 row, so such a row needs its expected text too.
  int status = -1;
  std::string out;
};

Outcome Chipsim(const std::string& args) {
  char path[] = "/tmp/qel-chipsim-test.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // Only the unique name is needed from here on: the shell opens the file again through its
  // redirection.
  close(fd);
  // The arguments reach the shell unquoted, so each caller supplies its own quoting. Standard
  // error follows standard output into the file, so messages on either can be matched.
  const std::string line = std::string(QEL_CHIPSIM_PATH) + " " + args + " >" + path + " 2>&1";
  const int ws = std::system(line.c_str());
  Outcome r;
  // system() returns a wait status, not an exit code: exit 3 arrives as 768 and is decoded to 3
  // here.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  r.out = ss.str();
  std::remove(path);
  return r;
}

TEST(ChipsimProgram, RunsTheCommandInsideTheTestbedAndReturnsItsStatus) {
  // Opens the node for reading and writing without sending it anything, so the outcome depends on
  // the open alone.
  const char* kOpenNode = "sh -c 'exec 3<>/dev/bus/usb/001/002'";
  struct Row {
    std::string args;
    int status;        // -2: any failure
    const char* said;  // in the output, when not null
  };
  const Row rows[] = {
      {"--bogus", 2, "not expected: --bogus"},
      {"--stamp x.y -- true", 2, "--stamp: wants MAJOR.MINOR"},
      {"--control-log", 2, "--control-log: 1 required FILE missing"},
      {"-- sh -c 'exit 3'", 3, nullptr},
      {"-- sh -c 'test -n \"$UMOCKDEV_DIR\"'", 0, nullptr},
      {std::string("-- ") + kOpenNode, 0, nullptr},
      // Refused by the kernel's own permission check, root or not.
      {std::string("--no-access -- ") + kOpenNode, -2, "Permission denied"},
      {"-- /nonexistent/command", 127, "cannot run /nonexistent/command"},
  };
  for (const Row& row : rows) {
    Outcome r = Chipsim(row.args);
    if (row.status == -2) {
      EXPECT_NE(r.status, 0) << row.args << "\n" << r.out;
    } else {
      EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.out;
    }
    if (row.said != nullptr) {
      EXPECT_NE(r.out.find(row.said), std::string::npos) << row.args << "\n" << r.out;
    }
  }
}

TEST(ChipsimProgram, PrintsReadyThenTheDeviceSummaryAndTheChipFigures) {
  Outcome r = Chipsim("--stamp 2.3 -- true");
  ASSERT_EQ(r.status, 0) << r.out;
  // Searching backwards from position 0 can match only at the very start, so nothing may be
  // printed before READY.
  EXPECT_EQ(r.out.rfind("READY /", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("/dev/bus/usb/001/002\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"summary\":true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"stamp\":\"2.3\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"chip\":true"), std::string::npos) << r.out;
}

}  // namespace
