// What qel-flash prints and records: human text, or JSON lines on standard output with the
// human text on standard error (--json); the progress line; the production log (--log).
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx/backend.h"
#include "flash/cli.h"
#include "flash/session.h"

namespace qel::flash {

// "free", "held", "no permission", "not answering".
std::string_view StateName(d2xx::DeviceInfo::State state);

// The attached devices of our description, in the order the open searches them.
std::vector<d2xx::DeviceInfo> OurDevices(const std::vector<d2xx::DeviceInfo>& all);

// Why no device could be used, from what the list shows now: not attached, busy (and by whom),
// no permission (and what to do). Empty when the list explains nothing.
std::string WhyNoDevice(const std::vector<d2xx::DeviceInfo>& ours, std::string_view serial);

// Local time with its zone, to the millisecond: "2027-01-02T09:50:00.123+01:00".
std::string TimeWithZone(std::time_t seconds, int milliseconds);

// One run as a JSON object (the last line of --json, and the log's line without its time).
struct RunRecord {
  std::string command;
  std::string serial;
  Outcome outcome;
  int exit = 0;
};
std::string RecordJson(const RunRecord& r, std::optional<std::string> time = std::nullopt);

// The 10 % steps of a progress told line by line, where no terminal redraws it: each step
// once, the first time the percentage reaches it.
class TenthSteps {
 public:
  // shown: the step taken as told already, in tenths (-1: none, so 0 % is told too).
  explicit TenthSteps(int shown = -1) : shown_(shown) {}
  // The step percent has reached (0, 10, ... 100) when it is a new one.
  std::optional<int> Reached(int percent) {
    const int tenth = percent / 10;
    if (tenth <= shown_) return std::nullopt;
    shown_ = tenth;
    return tenth * 10;
  }

 private:
  int shown_;
};

class Printer final : public Report {
 public:
  // terminal: standard error is a terminal (the progress line is redrawn in place).
  Printer(bool json, bool terminal, std::FILE* out = stdout, std::FILE* err = stderr);
  ~Printer() override;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Report
  void Status(std::string_view text) override;
  void Box(std::string_view text, bool waited) override;
  void Ready(std::string_view current, std::string_view image) override;
  void Progress(int done, int blocks, double seconds) override;
  void Note(std::string_view text) override;

  // The end of one run.
  void Result(const RunRecord& r);
  // list: every device, then the count.
  void List(const std::vector<d2xx::DeviceInfo>& devices);
  // A line of human text that is the command's answer (standard output without --json).
  void Answer(std::string_view text);
  // Emits one JSON object as its own line on standard output (--json only).
  void JsonLine(const std::string& object);

 private:
  void EndProgressLine();

  const bool json_;
  const bool terminal_;
  std::FILE* out_;
  std::FILE* err_;
  bool progressLineOpen_ = false;
  TenthSteps tenths_;  // when not on a terminal
};

// The production log: one JSON line per device and command, appended, never truncated.
class LogFile {
 public:
  // Opens (creates) path for appending; nothing and *error when it cannot be written.
  static std::optional<LogFile> Open(const std::string& path, std::string* error);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile();
  // One line, in one write (lines from several processes do not mix).
  bool Append(const RunRecord& r);

 private:
  explicit LogFile(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

}  // namespace qel::flash
