// qel-devsim: plugs one simulated device into the virtual bus and serves until SIGINT or
// SIGTERM (or a reset, or a time bound), then prints the summary line. SIGUSR1 prints the
// summary, clears every fault and plugs the device in again if a fault left it unplugged, so
// a second load can run against the same memory.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/cli.h"
#include "sim/devsim.h"
#include "sim/switches.h"

namespace {

constexpr const char* kDescription =
    R"(Plugs a simulated QEL device into the virtual USB bus and serves it until SIGINT/SIGTERM.
Prints "READY <socket path>" once plugged and a JSON summary line at exit.
The socket is "<description>.sock", or "<description>@<serial>.sock" with a serial; with
--tcp-port, READY says "127.0.0.1:<port>".)";

constexpr const char* kSignals =
    R"(Signals: SIGUSR1 prints the summary line, clears every fault and plugs the device in
again if a fault unplugged it ("CLEARED" once done); memory and stamp stay.)";

}  // namespace

int main(int argc, char** argv) {
  qel::sim::DeviceSwitches sw;
  qel::sim::Options& opt = sw.options;
  // It may serve a bench or a soak for hours: the log and the summary are its record.
  opt.keepRequests = false;
  bool exitAfterReset = false;
  long long timeoutMs = -1;

  CLI::App app{kDescription};
  qel::sim::SetUpCommandLine(app, "qel-devsim");
  app.footer(kSignals);
  qel::sim::AddDeviceSwitches(app, &sw);
  app.add_option("--bus-dir", opt.busDir, "Virtual bus folder (default $XDG_RUNTIME_DIR/qel-usb)")
      ->type_name("DIR")
      ->check([](const std::string& v) { return v.empty() ? "an empty folder name" : ""; });
  app.add_option("--tcp-port", opt.tcpPort,
                 "Listen on 127.0.0.1:N instead (0: a free one), for Wine")
      ->type_name("N")
      ->check(qel::sim::Between(0, 65535));
  app.add_flag("--exit-after-reset", exitAfterReset, "Exit once the device has been reset");
  app.add_option("--timeout-ms", timeoutMs, "Exit after N ms at the latest")
      ->type_name("N")
      ->check(qel::sim::FromZero());
  if (const auto status = qel::sim::ReadCommandLine(app, argc, argv)) return *status;
  const std::size_t hashFrom = sw.hashFrom;
  const std::size_t hashTo = sw.hashTo;

  // Block the stop signals before any thread starts, so only sigtimedwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qel::sim::Device device(opt);
  std::string error;
  if (!device.Plug(&error)) {
    std::fprintf(stderr, "qel-devsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("READY %s\n", device.SocketPath().c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  const timespec poll{0, 20'000'000};
  while (true) {
    int sig = sigtimedwait(&stopSignals, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) {
      std::printf("%s\n", device.LogSummary(hashFrom, hashTo).c_str());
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
