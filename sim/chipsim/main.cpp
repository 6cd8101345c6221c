// qel-chipsim: an emulated FT232R with the simulated QEL device behind it, in a umockdev
// testbed. With a command, runs it against the chip and exits with its status; without one,
// serves until SIGINT or SIGTERM, for programs started with the printed environment.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chipsim.h"
#include "sim/cli.h"
#include "sim/switches.h"

extern char** environ;

namespace {

constexpr const char* kDescription =
    R"(qel-chipsim [options] [-- COMMAND [ARGS...]]
Plugs an emulated FT232R chip ("QEL USB Interface", VID 0403, PID 6001) into a umockdev
testbed, with the simulated QEL device behind its serial side. Prints
"READY <testbed dir> <device node>" once plugged. With a COMMAND, runs it with the testbed's
environment (LD_PRELOAD, UMOCKDEV_DIR) and exits with its status; without one, serves until
SIGINT/SIGTERM. At the end prints the device's summary line and the chip's own figures.)";

constexpr const char* kSignals =
    R"(--busy (a fault switch) makes claiming the chip's interface fail with EBUSY, as when another
program holds it.
Signals: SIGUSR1 prints the summary line, clears every fault and plugs the chip in again
if a fault unplugged it ("CLEARED" once done); memory and stamp stay. SIGINT and SIGTERM
are passed on to the COMMAND.)";

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // User and system time of this process alone; RUSAGE_SELF leaves the COMMAND's own time out.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Starts the command with the testbed's environment; -1 when it cannot be started.
pid_t Spawn(const std::vector<char*>& command, const std::vector<std::string>& testbedEnv,
            bool dropFileOverride, const sigset_t& restore) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // Inherited values are left out so that each name appears once. With two entries, a lookup
    // would normally find the first, which is the inherited one and not the testbed's.
    if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("UMOCKDEV_DIR=")) continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), testbedEnv.begin(), testbedEnv.end());
  std::vector<char*> envp;
  // The pointers lead into env's strings, so env must not change from here until the exec.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  // The parent leaves here with the pid, or with -1 when fork failed. The child goes on and never
  // returns: it ends in the exec or in _exit. It first puts the old signal mask back, because a
  // mask survives exec and the command would otherwise start with SIGINT and SIGTERM blocked.
  if (pid != 0) return pid;
  ::sigprocmask(SIG_SETMASK, &restore, nullptr);
  if (dropFileOverride && ::geteuid() == 0 && !qel::sim::DropRootFileOverride()) {
    std::fprintf(stderr, "qel-chipsim: cannot drop the file-permission override\n");
    ::_exit(126);
  }
  ::execvpe(command[0], command.data(), envp.data());
  std::fprintf(stderr, "qel-chipsim: cannot run %s: %s\n", command[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  // umockdev sends the chip's add and remove events only from a process it runs in.
  qel::sim::RunUnderUmockdev(argc, argv);
  qel::sim::DeviceSwitches sw;
  qel::sim::ChipOptions opt;
  long long timeoutMs = -1;
  std::vector<char*> command;

  // What follows "--" is the command, whatever it looks like.
  int own = 1;
  while (own < argc && std::string_view(argv[own]) != "--") ++own;
  if (own < argc) command.assign(argv + own + 1, argv + argc);

  CLI::App app{kDescription};
  qel::sim::SetUpCommandLine(app, "qel-chipsim");
  app.footer(kSignals);
  qel::sim::AddDeviceSwitches(app, &sw);
  const char* chipGroup = "Chip";
  app.add_option("--control-log", opt.controlLogPath,
                 "Append one JSON line per control request and usbfs event")
      ->type_name("FILE")
      ->group(chipGroup)
      ->check([](const std::string& v) { return v.empty() ? "an empty file name" : ""; });
  app.add_flag("--kernel-driver", opt.kernelDriver,
               "The kernel's serial driver (ftdi_sio) is bound to the chip")
      ->group(chipGroup);
  app.add_flag("--no-access", opt.noAccess,
               "The node may not be opened (mode 0000; a root COMMAND runs without the "
               "file-permission override)")
      ->group(chipGroup);
  app.add_option("--timeout-ms", timeoutMs, "End (the COMMAND too) after N ms at the latest")
      ->type_name("N")
      ->group(chipGroup)
      ->check(qel::sim::FromZero());
  if (const auto status = qel::sim::ReadCommandLine(app, own, argv)) return *status;
  if (!command.empty()) command.push_back(nullptr);
  opt.device = sw.options;
  // It may serve a bench or a soak for hours: the log and the summary are its record.
  opt.device.keepRequests = false;

  // Block the signals before any thread starts, so only sigtimedwait below takes them.
  sigset_t signals;
  sigset_t restore;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, &restore);

  qel::sim::ChipSim chip(opt);
  std::string error;
  if (!chip.Start(&error)) {
    std::fprintf(stderr, "qel-chipsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("READY %s %s\n", chip.TestbedDir().c_str(), chip.DevNode().c_str());
  std::fflush(stdout);

  pid_t child = -1;
  if (!command.empty()) {
    child = Spawn(command, chip.TestbedEnvironment(), opt.noAccess, restore);
    if (child < 0) {
      std::fprintf(stderr, "qel-chipsim: fork: %s\n", std::strerror(errno));
      return 1;
    }
  }

  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  const timespec poll{0, 20'000'000};
  bool stopping = false;
  while (true) {
    int sig = sigtimedwait(&signals, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) {
      if (child < 0) break;
      ::kill(child, sig);
      stopping = true;
    } else if (sig == SIGUSR1) {
      std::printf("%s\n", chip.LogSummary(sw.hashFrom, sw.hashTo).c_str());
      chip.SetFaults(qel::sim::Faults{});
      if (!chip.Plugged() && !chip.Replug(&error)) {
        std::fprintf(stderr, "qel-chipsim: cannot plug in again: %s\n", error.c_str());
        std::printf("NOT CLEARED\n");
      } else {
        std::printf("CLEARED\n");
      }
      std::fflush(stdout);
    } else if (sig < 0 && errno != EAGAIN && errno != EINTR) {
      std::fprintf(stderr, "qel-chipsim: sigtimedwait: %s\n", std::strerror(errno));
      break;
    }
    if (child > 0) {
      int ws = 0;
      if (::waitpid(child, &ws, WNOHANG) == child) {
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        break;
      }
    }
    if (!stopping && timeoutMs >= 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
      if (child < 0) break;
      ::kill(child, SIGTERM);
      stopping = true;
    }
  }
  chip.Unplug();
  // A program still holding the node gets ENODEV and lets go; once the testbed is gone its
  // next call would find no one to answer, and umockdev's preload library would end it.
  for (int i = 0; i < 50 && chip.OpenNodes() > 0; ++i) ::usleep(20'000);
  std::printf("%s\n", chip.LogSummary(sw.hashFrom, sw.hashTo).c_str());
  std::string stats = chip.StatsJson();
  char cpu[64];
  std::snprintf(cpu, sizeof cpu, ",\"emulator_cpu_s\":%.2f}", CpuSeconds());
  stats.replace(stats.size() - 1, 1, cpu);
  std::printf("%s\n", stats.c_str());
  return status;
}
