// The command line, the explanation of a missing device and the printed progress, by table.
// The program as a whole is tested end to end (tests/e2e/test_flash.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flash/cli.h"
#include "flash/output.h"

namespace qel::flash {
namespace {

using State = d2xx::DeviceInfo::State;

TEST(ParseArgs, CommandsSwitchesAndUsageErrors) {
  const struct {
    std::vector<std::string_view> args;
    std::optional<Command> command;  // nothing: a usage error
    std::string serial;
    bool all, json;
    std::string log;
  } cases[] = {
      {{"list"}, Command::List, "", false, false, ""},
      {{"list", "--json"}, Command::List, "", false, true, ""},
      {{"info", "--serial", "A1"}, Command::Info, "A1", false, false, ""},
      {{"load", "--serial=B 2", "--log", "x.log"}, Command::Load, "B 2", false, false, "x.log"},
      {{"--json", "load", "--all"}, Command::Load, "", true, true, ""},
      {{"load", "--help"}, Command::Help, "", false, false, ""},
      {{"-V"}, Command::Version, "", false, false, ""},
      {{"load", "--bogus"}, std::nullopt, "", false, false, ""},
      {{"load", "-x"}, std::nullopt, "", false, false, ""},
      {{"flash"}, std::nullopt, "", false, false, ""},
      {{}, std::nullopt, "", false, false, ""},
      {{"load", "info"}, std::nullopt, "", false, false, ""},
      {{"load", "--serial"}, std::nullopt, "", false, false, ""},
      {{"load", "--serial="}, std::nullopt, "", false, false, ""},
      {{"load", "--json=1"}, std::nullopt, "", false, false, ""},
      {{"info", "--all"}, std::nullopt, "", false, false, ""},
      {{"load", "--all", "--serial", "A1"}, std::nullopt, "", false, false, ""},
      {{"list", "--serial", "A1"}, std::nullopt, "", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (auto a : c.args) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    const Parsed p = ParseArgs(c.args);
    ASSERT_EQ(p.options.has_value(), c.command.has_value()) << p.error;
    if (!c.command) {
      EXPECT_FALSE(p.error.empty());
      EXPECT_EQ(p.error.find('\n'), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.options->command, *c.command);
    EXPECT_EQ(p.options->serial, c.serial);
    EXPECT_EQ(p.options->all, c.all);
    EXPECT_EQ(p.options->json, c.json);
    EXPECT_EQ(p.options->logFile, c.log);
  }
}

TEST(ExitStatus, EachResultAndInterrupted) {
  const struct {
    Result result;
    int status;
  } cases[] = {
      {Result::Loaded, 0},      {Result::Shown, 0},       {Result::NoDevice, 3},
      {Result::NoLink, 4},      {Result::WriteFailed, 5}, {Result::CheckMismatch, 6},
      {Result::NoLinkAfter, 7}, {Result::Failed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ResultName(c.result)));
    EXPECT_EQ(ExitStatus(c.result, false), c.status);
    EXPECT_EQ(ExitStatus(c.result, true), 8);
  }
}

TEST(WhyNoDevice, SaysWhatTheListShows) {
  const std::vector<d2xx::DeviceInfo> ours = {
      {"QEL USB Interface", "A1", "usb 1-2", State::Held, "qel-flash (pid 42)"},
      {"QEL USB Interface", "B2", "QEL USB Interface@B2.sock", State::Held, ""},
      {"QEL USB Interface", "C3", "usb 1-3", State::NoPermission, "install the rule"},
      {"QEL USB Interface", "D4", "x.sock", State::Free, ""},
  };
  const struct {
    std::vector<d2xx::DeviceInfo> list;
    std::string serial;
    std::string why;
  } cases[] = {
      {{}, "", "no QEL USB Interface is attached"},
      {ours, "Z9", "no device with serial Z9 is attached"},
      {ours, "A1", "device A1 (usb 1-2) is busy: held by qel-flash (pid 42)"},
      {ours, "B2", "device B2 (QEL USB Interface@B2.sock) is busy: held by another program"},
      {ours, "C3", "no permission to open device C3 (usb 1-3): install the rule"},
      {ours, "D4", ""},  // free now: nothing to explain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(WhyNoDevice(c.list, c.serial), c.why);
  }
}

TEST(TimeWithZone, OffsetOfTheLocalZone) {
  const struct {
    const char* tz;
    std::time_t utc;
    const char* time;
  } cases[] = {
      {"UTC0", 1798882200, "2027-01-02T09:30:00.007+00:00"},  // 2027-01-02 09:30:00 UTC
      {"CET-1", 1798882200, "2027-01-02T10:30:00.007+01:00"},
      {"NST+3:30", 1798882200, "2027-01-02T06:00:00.007-03:30"},
      // The local date a year on, or a year back, from UTC's.
      {"CET-1", 1798759800, "2027-01-01T00:30:00.007+01:00"},     // 2026-12-31 23:30 UTC
      {"NST+3:30", 1798763400, "2026-12-31T21:00:00.007-03:30"},  // 2027-01-01 00:30 UTC
      // Summer time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1814443200, "2027-07-01T14:00:00.007+02:00"},
  };
  const char* saved = std::getenv("TZ");
  const std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(TimeWithZone(c.utc, 7), c.time);
  }
  if (saved) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Off a terminal the progress is one line per 10 %, however the blocks fall.
TEST(Printer, ProgressOffATerminalIsOneLinePerTenPercent) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  ASSERT_NE(err, nullptr);
  {
    Printer p(false, false, stdout, err);
    for (int block = 1; block <= 7; ++block) p.Progress(block, 7, 0.5);
  }
  std::fclose(err);
  const std::string got(text, size);
  std::free(text);
  EXPECT_EQ(got,
            "10% (1/7 blocks, 0.5 s)\n"
            "20% (2/7 blocks, 0.5 s)\n"
            "40% (3/7 blocks, 0.5 s)\n"
            "50% (4/7 blocks, 0.5 s)\n"
            "70% (5/7 blocks, 0.5 s)\n"
            "80% (6/7 blocks, 0.5 s)\n"
            "100% (7/7 blocks, 0.5 s)\n");
}

}  // namespace
}  // namespace qel::flash
