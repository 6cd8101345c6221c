// The command line of qel-flash: its commands and switches, the exit statuses and the texts
// that say them. Pure functions, tested by table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::flash {

enum class Command { List, Info, Load, Help, Version };

struct Options {
  Command command = Command::Help;
  std::string serial;  // empty: the first device found
  bool all = false;    // load: every attached device at once
  bool json = false;
  std::string logFile;  // empty: no log
  bool noHost = false;  // do not look for the host application
};

struct Parsed {
  std::optional<Options> options;  // nothing: a usage error
  std::string error;               // one line, without the program's name
};

// args: the arguments after the program's name.
Parsed ParseArgs(std::span<const std::string_view> args);

// How one device's run ended. Each has its exit status (ExitStatus) and its name in the
// output and the log (ResultName).
enum class Result {
  Loaded,         // written, checked, stamped and read back
  Shown,          // info: the versions were shown and the closing steps ran
  NoDevice,       // "НЕТ УСТРОЙСТВА"
  NoLink,         // "НЕТ СВЯЗИ": no answer to the version read
  WriteFailed,    // "Error Write": a block failed four times
  CheckMismatch,  // "Ошибка CRC"
  NoLinkAfter,    // "Нет связи": no answer after the stamp
  Failed,         // anything else
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDevice = 3;
inline constexpr int kExitNoLink = 4;
inline constexpr int kExitWriteFailed = 5;
inline constexpr int kExitCheckMismatch = 6;
inline constexpr int kExitNoLinkAfter = 7;
inline constexpr int kExitInterrupted = 8;

// An interrupted run exits 8 whatever its result.
int ExitStatus(Result result, bool interrupted);
std::string_view ResultName(Result result);

std::string HelpText();
std::string VersionLine();

// Seconds with one decimal: "12.3 s".
std::string Seconds(double seconds);

}  // namespace qel::flash
