/*
 * Turns the argument list into an Options value or a one-line usage error, and turns a run's
 * Result into its exit status and its printed name. ParseArgs reads the arguments once from left
 * to right, then checks which switches go together, so a bad word is reported before a bad
 * combination. The help and version texts take the image's version from the firmware constants, so
 * they follow the embedded image's declared version. Nothing here prints or keeps state between
 * calls.
 */
#include "flash/cli.h"

#include <cstdio>

#include "firmware/firmware.h"
#include "protocol/protocol.h"

namespace qel::flash {

namespace {

// Matches the exact lower-case word. Help and Version are left out because only switches reach
// them, so "help" as a word is an unknown command.
std::optional<Command> CommandNamed(std::string_view word) {
  if (word == "list") return Command::List;
  if (word == "info") return Command::Info;
  if (word == "load") return Command::Load;
  return std::nullopt;
}

Parsed Error(std::string text) {
  return {std::nullopt, std::move(text)};
}

std::string ImageVersion() {
  return protocol::VersionText(firmware::LoadVersionMajor, firmware::LoadVersionMinor);
}

}  // namespace

// Stops at the first error. A repeated switch is accepted and its last value wins, while a second
// command word is an unexpected argument.
Parsed ParseArgs(std::span<const std::string_view> args) {
  Options o;
  std::optional<Command> command;
  bool serialGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // A switch's value: "--serial S" or "--serial=S".
    std::string_view name = a;
    std::optional<std::string_view> inlineValue;
    if (a.starts_with("--")) {
      // Splits at the first '=' only, so "--log=a=b" gives the name "--log" and the value "a=b".
      if (const auto eq = a.find('='); eq != std::string_view::npos) {
        name = a.substr(0, eq);
        inlineValue = a.substr(eq + 1);
      }
    }
    // Switches that take no value must be bare: "--json=1" matches none of them and ends as an
    // unknown switch, quoted whole.
    const bool bare = !inlineValue;

    // Returns at once, so later arguments are not looked at and no command is needed; an error in
    // an earlier argument has already won.
    if ((name == "-h" || name == "--help") && bare) {
      o.command = Command::Help;
      return {o, {}};
    }
    if ((name == "-V" || name == "--version") && bare) {
      o.command = Command::Version;
      return {o, {}};
    }
    if (name == "--json" && bare) {
      o.json = true;
    } else if (name == "--all" && bare) {
      o.all = true;
    } else if (name == "--no-host" && bare) {
      o.noHost = true;
    } else if (name == "--serial" || name == "--log") {
      std::optional<std::string_view> v = inlineValue;
      // Taking the next argument advances i, so the loop does not read it again as a command. It
      // is taken whatever it looks like: "--serial --json" sets the serial to "--json".
      if (!v && i + 1 < args.size()) v = args[++i];
      // An empty value is refused because an empty serial means the first device found and an
      // empty log file means no log.
      if (!v || v->empty()) return Error(std::string(name) + " needs a value");
      if (name == "--serial") {
        o.serial = *v;
        serialGiven = true;
      } else {
        o.logFile = *v;
      }
    } else if (a.starts_with("-")) {
      return Error("unknown switch " + std::string(a));
    } else if (!command) {
      command = CommandNamed(a);
      if (!command) return Error("unknown command " + std::string(a));
    } else {
      return Error("unexpected argument " + std::string(a));
    }
  }
  if (!command) return Error("no command given (list, info or load)");
  o.command = *command;
  // These checks wait for the end of the loop because switches may stand before or after the
  // command.
  if (o.all && o.command != Command::Load) return Error("--all goes with load only");
  if (o.all && serialGiven) return Error("--all and --serial exclude each other");
  if (o.command == Command::List && serialGiven) return Error("list takes no --serial");
  return {o, {}};
}

int ExitStatus(Result result, bool interrupted) {
  if (interrupted) return kExitInterrupted;
  // Without a default label, a compiler can warn when a new Result has no case here; Failed leaves
  // the switch for the general status below.
  switch (result) {
    case Result::Loaded:
    case Result::Shown:
      return kExitOk;
    case Result::NoDevice:
      return kExitNoDevice;
    case Result::NoLink:
      return kExitNoLink;
    case Result::WriteFailed:
      return kExitWriteFailed;
    case Result::CheckMismatch:
      return kExitCheckMismatch;
    case Result::NoLinkAfter:
      return kExitNoLinkAfter;
    case Result::Failed:
      break;
  }
  return kExitFailed;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view ResultName(Result result) {
  switch (result) {
    case Result::Loaded:
      return "loaded";
    case Result::Shown:
      return "shown";
    case Result::NoDevice:
      return "no device";
    case Result::NoLink:
      return "no link";
    case Result::WriteFailed:
      return "write failed";
    case Result::CheckMismatch:
      return "check mismatch";
    case Result::NoLinkAfter:
      return "no link after stamp";
    case Result::Failed:
      break;
  }
  return "failed";
}

std::string HelpText() {
  // The raw string is cut in two to insert the version: the first part ends after "(version ", and
  // the second opens with the ")" that closes the bracket. The exit statuses in the text are typed
  // by hand and must be kept equal to the kExit constants.
  return R"(Usage: qel-flash COMMAND [SWITCHES]

Loads the firmware image it carries (version )" +
         ImageVersion() + R"() into a QEL device, the
device whose USB chip is "QEL USB Interface", from a terminal or a script.

Commands:
  list              every attached device: serial, place, whether it can be
                    opened now
  info              the device's current version and the image's, then the
                    closing steps (as "Отмена" in the window)
  load              the whole load (as "Загрузка" in the window)

Switches:
  --serial S        only the device with serial S (on the socket bus: the
                    name's part after the last '@'); without it the first
                    device found
  --all             load: every attached device at once, then a table
  --json            one JSON object a line on standard output (progress
                    events and the result), human text on standard error
  --log FILE        appends one JSON line per device and command to FILE
  --no-host         do not look for the device's host application
  -h, --help        this text
  -V, --version     the program's version

Exit status:
  0  success
  1  anything else (with a message)
  2  bad usage
  3  no device ("НЕТ УСТРОЙСТВА"), not attached, or busy
  4  no answer to the version read ("НЕТ СВЯЗИ")
  5  a block failed four times ("Error Write")
  6  check value mismatch ("Ошибка CRC")
  7  no answer after the version stamp ("Нет связи")
  8  interrupted (Ctrl+C, SIGTERM, SIGHUP): a load in progress runs on to its
     end first, then the closing steps run
)";
}

std::string VersionLine() {
  // QEL_PROGRAM_VERSION must expand to a string literal, since it is joined to its neighbours at
  // compile time.
  return "qel-flash " QEL_PROGRAM_VERSION " (loads firmware " + ImageVersion() + ")\n";
}

std::string Seconds(double seconds) {
  char buf[32];
  // Rounds to one decimal, so 12.34 gives "12.3 s"; snprintf cuts a longer text to fit the buffer.
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

}  // namespace qel::flash
