// The simulators' command lines, read by one parser (CLI11) for all three: the same --help
// and --version (the program's own version), and exit status 2 on a bad switch.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::sim {

// A parser for `program` with the shared --help and --version.
inline void SetUpCommandLine(CLI::App& app, const std::string& program) {
  app.name(program);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", program + " " + QEL_PROGRAM_VERSION,
                       "Print the program's version and exit");
  app.get_formatter()->column_width(34);
}

// The whole of `text` as a number: no sign but '-', no spaces, nothing after it.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A whole number in [low, high], said as such when it is not.
inline CLI::Validator Between(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& v) -> std::string {
        long long n = 0;
        if (!ParseNumber(std::string_view(v), &n) || n < low || n > high) {
          return "wants a number from " + std::to_string(low) +
                 (high == std::numeric_limits<int>::max() ? "" : " to " + std::to_string(high)) +
                 ", not \"" + v + "\"";
        }
        return {};
      },
      "");
}

inline CLI::Validator FromZero() {
  return Between(0, std::numeric_limits<int>::max());
}

// Reads the command line. nullopt to go on; otherwise the status to exit with: 0 after
// --help or --version (printed), 2 after a bad switch (said on standard error).
inline std::optional<int> ReadCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see --help)\n", app.get_name().c_str(), e.what());
    return 2;
  }
  return std::nullopt;
}

}  // namespace qel::sim
