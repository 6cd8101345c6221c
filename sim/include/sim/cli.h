// The simulators' command lines, read by one parser (CLI11) for all three: the same --help
// and --version (the program's own version), and exit status 2 on a bad switch.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>

namespace qel::sim {

// A parser for `program` with the shared --help and --version.
inline void SetUpCommandLine(CLI::App& app, const std::string& program) {
  app.name(program);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", program + " " + QEL_PROGRAM_VERSION,
                       "Print the program's version and exit");
  app.get_formatter()->column_width(34);
}

// A whole number in [low, high], said as such when it is not.
inline CLI::Validator Between(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& v) -> std::string {
        std::size_t used = 0;
        long long n = 0;
        try {
          n = std::stoll(v, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != v.size() || v.empty() || n < low || n > high) {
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
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see --help)\n", app.get_name().c_str(), e.what());
    return 2;
  }
  return std::nullopt;
}

}  // namespace qel::sim
