// qel-devsim: plugs one simulated device into the virtual bus and serves until SIGINT or
// SIGTERM (or a reset, or a time bound), then prints the summary line. SIGUSR1 prints the
// summary, clears every fault and plugs the device in again if a fault left it unplugged, so
// a second load can run against the same memory.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/devsim.h"
#include "sim/switches.h"

namespace {

constexpr const char* kUsage =
    R"(usage: qel-devsim [options]
Plugs a simulated QEL device into the virtual USB bus and serves it until SIGINT/SIGTERM.
Prints "READY <socket path>" once plugged and a JSON summary line at exit.
The socket is "<description>.sock", or "<description>@<serial>.sock" with a serial.

Device:
)";

constexpr const char* kOwnUsage =
    R"(  --bus-dir DIR              virtual bus folder (default $XDG_RUNTIME_DIR/qel-usb)
  --tcp-port N               listen on 127.0.0.1:N instead of the bus folder (0: a free
                             port); READY then says "127.0.0.1:<port>" (for Wine)
  --exit-after-reset         exit once the device has been reset
  --timeout-ms N             exit after N ms at the latest
)";

constexpr const char* kTail =
    R"(  --help                     this text
Signals: SIGUSR1 prints the summary line, clears every fault and plugs the device in
again if a fault unplugged it ("CLEARED" once done); memory and stamp stay.
)";

// The whole text has to be a number: for "12x" from_chars stops at the x, so end falls short and
// the result is false. Empty text fails too. A minus sign is accepted, so a caller that wants a
// lower bound checks it itself.
bool ParseCount(std::string_view text, long long* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  qel::sim::DeviceSwitches sw;
  qel::sim::Options& opt = sw.options;
  bool exitAfterReset = false;
  long long timeoutMs = -1;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(qel::sim::kDeviceSwitchUsage, stdout);
      std::fputs(kOwnUsage, stdout);
      std::fputs(qel::sim::kFaultSwitchUsage, stdout);
      std::fputs(kTail, stdout);
      return 0;
    }
    if (arg == "--exit-after-reset") {
      exitAfterReset = true;
      continue;
    }
    if (arg == "--bus-dir" || arg == "--timeout-ms" || arg == "--tcp-port") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qel-devsim: %s needs a value\n", argv[i]);
        return 2;
      }
      std::string_view v = argv[++i];
      long long port = -1;
      // The port is range-checked as a long long, so 70000 is refused before the cast to int
      // below. A negative --timeout-ms passes and, like the starting -1, leaves the run without a
      // time bound.
      const bool good = arg == "--bus-dir"    ? !v.empty()
                        : arg == "--tcp-port" ? ParseCount(v, &port) && port >= 0 && port <= 65535
                                              : ParseCount(v, &timeoutMs);
      if (!good) {
        std::fprintf(stderr, "qel-devsim: bad value for %s: %s\n", argv[i - 1], argv[i]);
        return 2;
      }
      if (arg == "--bus-dir") opt.busDir = v;
      if (arg == "--tcp-port") opt.tcpPort = static_cast<int>(port);
      continue;
    }
    std::string error;
    // On kTaken i stands on the last word used, so the loop's ++i reaches the next switch. Both
    // other results come with a text in error and end the program with status 2.
    if (qel::sim::ParseDeviceSwitch(argc, argv, &i, &sw, &error) ==
        qel::sim::SwitchResult::kTaken) {
      continue;
    }
    std::fprintf(stderr, "qel-devsim: %s\n", error.c_str());
    return 2;
  }
  const std::size_t hashFrom = sw.hashFrom;
  const std::size_t hashTo = sw.hashTo;

  // Block the stop signals before any thread starts, so only sigtimedwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  // A blocked signal stays pending, so one that arrives while the device is being plugged in is
  // picked up by the first wait in the loop rather than killing the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qel::sim::Device device(opt);
  std::string error;
  if (!device.Plug(&error)) {
    std::fprintf(stderr, "qel-devsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("READY %s\n", device.SocketPath().c_str());
  // Flushed because a piped stdout is block-buffered, and a script waiting for READY would
  // otherwise see nothing while the loop runs.
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  // Each wait lasts at most 20 ms, which sets how soon the reset and timeout checks at the end of
  // the loop notice a change.
  const timespec poll{0, 20'000'000};
  while (true) {
    int sig = sigtimedwait(&stopSignals, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) {
      std::printf("%s\n", device.LogSummary(hashFrom, hashTo).c_str());
      // Faults are cleared before the plug, so the device does not come back with the unplug fault
      // still set. If plugging in fails, the loop keeps running and a later SIGUSR1 tries again.
      device.SetFaults(qel::sim::Faults{});
      if (!device.Plugged() && !device.Plug(&error)) {
        std::fprintf(stderr, "qel-devsim: cannot plug in again: %s\n", error.c_str());
        std::printf("NOT CLEARED\n");
      } else {
        std::printf("CLEARED\n");
      }
      std::fflush(stdout);
      continue;
    }
    // EAGAIN means the 20 ms passed without a signal and EINTR that the wait was interrupted; both
    // go on to the checks below.
    if (sig < 0 && errno != EAGAIN && errno != EINTR) {
      std::fprintf(stderr, "qel-devsim: sigtimedwait: %s\n", std::strerror(errno));
      break;
    }
    if (exitAfterReset && device.ResetCount() > 0) break;
    if (timeoutMs >= 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
      break;
    }
  }
  device.Unplug();
  std::printf("%s\n", device.LogSummary(hashFrom, hashTo).c_str());
  return 0;
}
