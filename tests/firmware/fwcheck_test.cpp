// The build-time checker as the build runs it: a separate program, its exit status and its
// message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "firmware/firmware.h"

namespace qel::firmware {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory, runs the checker through the shell, and collects its
// exit status and standard error.
class FwCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("qel-fwcheck-" + std::to_string(::getpid()) + "-" + info->name());
    // Process ids are reused, so a directory left by a run that never reached TearDown could hold
    // an old stamp.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An existing file of the same name is truncated, so a loop can reuse one name. The stream
  // closes on return, before the checker reads the file.
  std::string Write(const std::string& name, const buffer& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  struct Outcome {
    int status;
    std::string message;
  };
  // The caller must quote the paths inside args, since the whole line goes through the shell. Only
  // standard error is captured.
  Outcome Run(const std::string& args) {
    const fs::path err = dir_ / "stderr.txt";
    const std::string cmd =
        std::string("'") + QEL_FWCHECK_PATH + "' " + args + " 2>'" + err.string() + "'";
    const int raw = std::system(cmd.c_str());
    std::ifstream in(err);
    std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // std::system returns a wait status, not the exit code: on Linux, exit code 1 arrives as 256.
    // A run that did not exit normally becomes -1, which matches neither expected status.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, message};
  }

  fs::path dir_;
};

buffer Bytes(std::string_view s) {
  return buffer(s.begin(), s.end());
}

// Takes a size in bytes rather than blocks, so that lengths that are not a multiple of 64 can be
// built.
buffer Image(std::size_t size, std::uint8_t sum) {
  buffer b(size, 0x00);
  if (!b.empty()) b[0] = sum;
  return b;
}

TEST_F(FwCheck, AcceptsTheCommittedPairAndWritesItsStamp) {
  const std::string stamp = (dir_ / "ok.stamp").string();
  const auto r = Run(std::string("'") + QEL_FIRMWARE_DIR "/QEL.bin' '" + QEL_FIRMWARE_DIR +
                     "/QEL.chk' '" + stamp + "'");
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_TRUE(r.message.empty()) << r.message;
  EXPECT_TRUE(fs::exists(stamp));
}

TEST_F(FwCheck, RefusesBadPairsNamingTheFileAndRule) {
  struct Case {
    const char* name;
    buffer image;
    buffer chk;
    const char* blamedFile;  // "image" or "check"
    const char* rule;        // part of the message
  };
  // Sizes are chosen to break one size rule at a time: 16641 is 260 * 64 + 1, 16575 is 259 * 64 -
  // 1, and 65600 is 1025 * 64, a proper multiple that is only too large. In the last case 0xFD +
  // 0x04 leaves 1 mod 256, and the image is the file blamed.
  const Case cases[] = {
      {"empty image", {}, Bytes("00\r\n"), "image", "positive multiple of 64"},
      {"not a multiple of 64", Image(16641, 0xFC), Bytes("04\r\n"), "image", "multiple of 64"},
      {"designed size minus one block and a byte", Image(16575, 0), Bytes("00"), "image",
       "multiple of 64"},
      {"over 65,536", Image(65600, 0), Bytes("00\r\n"), "image", "at most 65536"},
      {"check text not hexadecimal", Image(16640, 0xFC), Bytes("G4\r\n"), "check", "hexadecimal"},
      {"check text one character", Image(16640, 0xFC), Bytes("4"), "check", "hexadecimal"},
      {"empty check text", Image(16640, 0xFC), Bytes(""), "check", "hexadecimal"},
      {"sum rule broken", Image(16640, 0xFD), Bytes("04\r\n"), "image", "mod 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = Write("QEL.bin", c.image);
    const std::string chk = Write("QEL.chk", c.chk);
    // The cases share this path, and no refused pair may create it.
    const std::string stamp = (dir_ / "bad.stamp").string();
    const auto r = Run("'" + hex + "' '" + chk + "' '" + stamp + "'");
    EXPECT_EQ(r.status, 1);
    // The message must hold the full path as it was passed on the command line.
    EXPECT_NE(r.message.find(std::string(c.blamedFile) == "image" ? hex : chk), std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find(c.rule), std::string::npos) << r.message;
    EXPECT_FALSE(fs::exists(stamp));
  }
}

TEST_F(FwCheck, RefusesMissingFiles) {
  const std::string chk = Write("QEL.chk", Bytes("04\r\n"));
  const std::string hex = Write("QEL.bin", Image(64, 0xFC));
  const std::string none = (dir_ / "absent").string();
  for (const std::string& args : {"'" + none + "' '" + chk + "'", "'" + hex + "' '" + none + "'"}) {
    SCOPED_TRACE(args);
    const auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(none), std::string::npos) << r.message;
  }
  // The same two files pass once neither is absent, which ties the refusals above to the missing
  // path. It also shows that the stamp argument may be left out.
  EXPECT_EQ(Run("'" + hex + "' '" + chk + "'").status, 0);
}

}  // namespace
}  // namespace qel::firmware
