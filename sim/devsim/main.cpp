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
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "sim/devsim.h"

namespace {

constexpr const char* kUsage =
    R"(usage: qel-devsim [options]
Plugs a simulated QEL device into the virtual USB bus and serves it until SIGINT/SIGTERM.
Prints "READY <socket path>" once plugged and a JSON summary line at exit.

Device:
  --description TEXT         device description (default "QEL USB Interface")
  --serial TEXT              serial number: the socket is "<description>@<serial>.sock"
  --version MAJOR.MINOR      version stamp at start (default 1.7)
  --bus-dir DIR              virtual bus folder (default $XDG_RUNTIME_DIR/qel-usb)
  --log FILE                 append one JSON line per frame received, and the summary
  --hash-range FROM:TO       memory range of the summary's SHA-256 (default 0:16640)
  --exit-after-reset         exit once the device has been reset
  --timeout-ms N             exit after N ms at the latest
Faults ("n-th" counts from 1):
  --never-reply              answer nothing
  --write-reply-byte N       first byte of the block-write reply (default 2)
  --corrupt-reply N          the n-th reply fails its frame check
  --reply-delay-ms N         delay every reply by N ms
  --drop-reply N             do not send the n-th reply
  --silent-after-reply N     send nothing after the n-th reply
  --late                     every reply 1100 ms late
  --late-reply N             only the n-th reply 1100 ms late
  --unplug-after-blocks N    unplug on receiving the n-th block write
  --unplug-after-request N   unplug on receiving the n-th request
  --replug-after-ms N        after such an unplug, plug in again after N ms
  --garbage                  junk bytes before every reply frame
  --oversized                a 260-byte body before the first reply
  --wrong-check              the check read answers a wrong value
  --busy                     held by another program: every open gets BUSY
  --reply-to-opening         answer the opening request with its echo
  --help                     this text
Signals: SIGUSR1 prints the summary line, clears every fault and plugs the device in
again if a fault unplugged it ("CLEARED" once done); memory and stamp stay.
)";

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseVersion(std::string_view text, std::uint8_t* major, std::uint8_t* minor) {
  auto dot = text.find('.');
  return dot != std::string_view::npos && ParseNumber(text.substr(0, dot), major) &&
         ParseNumber(text.substr(dot + 1), minor);
}

bool ParseRange(std::string_view text, std::size_t* from, std::size_t* to) {
  auto colon = text.find(':');
  return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), from) &&
         ParseNumber(text.substr(colon + 1), to) && *from <= *to && *to <= qel::sim::kMemorySize;
}

}  // namespace

int main(int argc, char** argv) {
  qel::sim::Options opt;
  qel::sim::Faults& f = opt.faults;
  std::size_t hashFrom = 0;
  std::size_t hashTo = qel::sim::kImageSize;
  bool exitAfterReset = false;
  long long timeoutMs = -1;

  using Flag = std::function<void()>;
  using Valued = std::function<bool(std::string_view)>;
  auto positive = [](int* field) {
    return [field](std::string_view v) { return ParseNumber(v, field) && *field >= 1; };
  };
  const std::map<std::string_view, Flag> flags = {
      {"--never-reply", [&] { f.neverReply = true; }},
      {"--late", [&] { f.answerLate = true; }},
      {"--garbage", [&] { f.garbageBeforeFrames = true; }},
      {"--oversized", [&] { f.oversizedFrame = true; }},
      {"--wrong-check", [&] { f.wrongCheck = true; }},
      {"--busy", [&] { f.busy = true; }},
      {"--reply-to-opening", [&] { f.replyToOpening = true; }},
      {"--exit-after-reset", [&] { exitAfterReset = true; }},
  };
  const std::map<std::string_view, Valued> valued = {
      {"--description",
       [&](std::string_view v) {
         opt.description = v;
         return !v.empty() && v.find('/') == std::string_view::npos;
       }},
      {"--serial",
       [&](std::string_view v) {
         opt.serial = v;
         return v.find('/') == std::string_view::npos;
       }},
      {"--version", [&](std::string_view v) { return ParseVersion(v, &opt.major, &opt.minor); }},
      {"--bus-dir",
       [&](std::string_view v) {
         opt.busDir = v;
         return !v.empty();
       }},
      {"--log",
       [&](std::string_view v) {
         opt.logPath = v;
         return !v.empty();
       }},
      {"--hash-range", [&](std::string_view v) { return ParseRange(v, &hashFrom, &hashTo); }},
      {"--timeout-ms", [&](std::string_view v) { return ParseNumber(v, &timeoutMs); }},
      {"--write-reply-byte",
       [&](std::string_view v) {
         return ParseNumber(v, &f.writeReplyFirstByte) && f.writeReplyFirstByte >= 0 &&
                f.writeReplyFirstByte <= 255;
       }},
      {"--corrupt-reply", positive(&f.corruptReplyN)},
      {"--reply-delay-ms", [&](std::string_view v) { return ParseNumber(v, &f.replyDelayMs); }},
      {"--drop-reply", positive(&f.dropReplyN)},
      {"--silent-after-reply", positive(&f.silentAfterReplyN)},
      {"--late-reply", positive(&f.lateReplyN)},
      {"--unplug-after-blocks", positive(&f.unplugAfterBlocks)},
      {"--unplug-after-request", positive(&f.unplugAfterRequestN)},
      {"--replug-after-ms",
       [&](std::string_view v) {
         return ParseNumber(v, &f.replugAfterMs) && f.replugAfterMs >= 0;
       }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (auto it = flags.find(arg); it != flags.end()) {
      it->second();
      continue;
    }
    auto it = valued.find(arg);
    if (it == valued.end()) {
      std::fprintf(stderr, "qel-devsim: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qel-devsim: %s needs a value\n", argv[i]);
      return 2;
    }
    if (!it->second(argv[++i])) {
      std::fprintf(stderr, "qel-devsim: bad value for %s: %s\n", argv[i - 1], argv[i]);
      return 2;
    }
  }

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
