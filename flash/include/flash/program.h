// qel-flash from its arguments to its exit status, over what the platform gives it: the
// embedded image, the host messages, the interrupt signals and, for load --all, a way to run
// itself once per device at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/transport.h"
#include "ui/console_toolkit.h"

namespace qel::flash {

struct Platform {
  ui::ResourceLoader resources;
  // Platform messages handled in the toolkit's waits (Windows: the hidden window's).
  ui::ConsolePump* pump = nullptr;
  // The host messages; poster is the toolkit's Post. Nothing: no host can be reached.
  std::function<std::unique_ptr<host::Transport>(host::Poster poster)> transport;
  bool stderrIsTerminal = false;
  // Calls fn, from any thread, on each interrupt (Ctrl+C, SIGTERM, SIGHUP) until it is called
  // again with an empty fn.
  std::function<void(std::function<void()> fn)> onInterrupt;
  // Runs this program once per argument list, all at the same time, with standard error
  // discarded; each line a child prints on standard output goes to line(child, text), on
  // this thread. Returns each child's exit status (1 when it could not be run).
  std::function<std::vector<int>(const std::vector<std::vector<std::string>>& args,
                                 const std::function<void(std::size_t, std::string_view)>& line)>
      runChildren;
  // Asks every running child to end as an interrupt does.
  std::function<void()> interruptChildren;
};

// args: the arguments after the program's name.
int Main(std::span<const std::string_view> args, Platform& platform);

}  // namespace qel::flash
