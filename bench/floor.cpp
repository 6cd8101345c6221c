// The floor of a load's CPU: the least work a loader can do for the same stop-and-wait
// conversation, run beside the real loader so that its CPU per exchange is read as a ratio
// to this program's, measured on the same machine in the same minute.
//
// Two threads as in the loader: the window thread places a request and sleeps on a condition
// variable until the reply is handed over; the link thread writes the request, sleeps in
// poll() until the reply's bytes arrive, hands the reply over, keeps the fixed 5 ms pause
// (with 1 ns timer slack, as the loader's link thread does) and then writes the next request.
// The device is a child process at the other end of a socketpair that answers every request
// after the reply delay; its CPU is not this program's.
//
// usage: qel-bench-floor --exchanges N --delay-ms D
// Prints one JSON line: wall, CPU of this process (both threads) and of its window thread alone,
// times its threads were put on a CPU, per exchange, and the device's own CPU apart.
#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "bench_clock.h"

namespace {

using qel::bench::CpuUs;

// A block write's frame and a short reply frame, about the loader's sizes.
constexpr std::size_t kRequestBytes = 72;
constexpr std::size_t kReplyBytes = 6;
constexpr auto kAfterFrame = std::chrono::milliseconds(5);
constexpr auto kReplyWait = std::chrono::milliseconds(1000);

void NoSlack() {
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void SleepFor(std::chrono::nanoseconds d) {
  timespec t{static_cast<time_t>(d.count() / 1000000000),
             static_cast<long>(d.count() % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
  }
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, sleeping in poll() while none are there.
bool ReadExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The device: answers every request after the delay, until the other end closes.
[[noreturn]] void Device(int fd, std::chrono::milliseconds delay) {
  NoSlack();
  std::array<std::uint8_t, kRequestBytes> request{};
  const std::array<std::uint8_t, kReplyBytes> reply{0x0F, 0x0F, 0x01, 0x00, 0xFF, 0x04};
  while (ReadExactly(fd, request.data(), request.size())) {
    if (delay.count() > 0) SleepFor(delay);
    if (!WriteAll(fd, reply.data(), reply.size())) break;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                       ru.ru_stime.tv_usec;
  // The parent reads the device's CPU from this one line on the socket.
  char line[64];
  const int len = std::snprintf(line, sizeof line, "%lld\n", us);
  (void)WriteAll(fd, reinterpret_cast<const std::uint8_t*>(line), static_cast<std::size_t>(len));
  _exit(0);
}

struct Slots {
  std::mutex m;
  std::condition_variable requestPlaced;
  std::condition_variable replyReady;
  std::array<std::uint8_t, kRequestBytes> request{};
  bool requestPending = false;
  std::array<std::uint8_t, kReplyBytes> reply{};
  bool replyPending = false;
  bool stop = false;
  bool failed = false;
};

void Link(Slots& s, int fd) {
  NoSlack();
  std::array<std::uint8_t, kRequestBytes> frame{};
  std::array<std::uint8_t, kReplyBytes> body{};
  for (;;) {
    {
      std::unique_lock lock(s.m);
      // The window thread places the next request during the pause, so this rarely sleeps.
      s.requestPlaced.wait(lock, [&] { return s.requestPending || s.stop; });
      if (s.stop) return;
      frame = s.request;
      s.requestPending = false;
    }
    if (!WriteAll(fd, frame.data(), frame.size()) || !ReadExactly(fd, body.data(), body.size())) {
      std::lock_guard lock(s.m);
      s.failed = true;
      s.replyReady.notify_one();
      return;
    }
    {
      std::lock_guard lock(s.m);
      s.reply = body;
      s.replyPending = true;
    }
    s.replyReady.notify_one();
    SleepFor(kAfterFrame);
  }
}

// How often this process's threads were put on a CPU (as the benchmark counts the loader's).
long Runs() {
  long runs = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
    if (std::FILE* f = std::fopen(path, "r")) {
      unsigned long long onCpu = 0, waited = 0, count = 0;
      if (std::fscanf(f, "%llu %llu %llu", &onCpu, &waited, &count) == 3) {
        runs += static_cast<long>(count);
      }
      std::fclose(f);
    }
  }
  closedir(dir);
  return runs;
}

int Usage() {
  std::fprintf(stderr, "usage: qel-bench-floor --exchanges N --delay-ms D\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long exchanges = 0;
  long delayMs = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    char* end = nullptr;
    const long v = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v < 0) return Usage();
    if (opt == "--exchanges") {
      exchanges = v;
    } else if (opt == "--delay-ms") {
      delayMs = v;
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || exchanges < 1 || delayMs < 0) return Usage();

  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("qel-bench-floor: socketpair");
    return 1;
  }
  const pid_t device = fork();
  if (device < 0) {
    std::perror("qel-bench-floor: fork");
    return 1;
  }
  if (device == 0) {
    ::close(fds[0]);
    Device(fds[1], std::chrono::milliseconds(delayMs));
  }
  ::close(fds[1]);

  Slots s;
  using Clock = std::chrono::steady_clock;
  std::thread link(Link, std::ref(s), fds[0]);
  const double cpu0 = CpuUs(CLOCK_PROCESS_CPUTIME_ID);
  const double window0 = CpuUs(CLOCK_THREAD_CPUTIME_ID);
  const long runs0 = Runs();
  const auto t0 = Clock::now();
  long done = 0;
  for (; done < exchanges; ++done) {
    std::unique_lock lock(s.m);
    s.request.fill(static_cast<std::uint8_t>(done));
    s.requestPending = true;
    s.requestPlaced.notify_one();
    if (!s.replyReady.wait_for(lock, kReplyWait, [&] { return s.replyPending || s.failed; }) ||
        s.failed) {
      break;
    }
    s.replyPending = false;
  }
  const auto t1 = Clock::now();
  const double cpu1 = CpuUs(CLOCK_PROCESS_CPUTIME_ID);
  const double window1 = CpuUs(CLOCK_THREAD_CPUTIME_ID);
  const long runs1 = Runs();
  {
    std::lock_guard lock(s.m);
    s.stop = true;
  }
  s.requestPlaced.notify_one();
  link.join();
  ::shutdown(fds[0], SHUT_WR);
  char line[64] = {};
  std::size_t got = 0;
  for (ssize_t r;
       got + 1 < sizeof line && (r = ::read(fds[0], line + got, sizeof line - 1 - got)) > 0;) {
    got += static_cast<std::size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(device, &status, 0);
  if (done < exchanges) {
    std::fprintf(stderr, "qel-bench-floor: no reply to exchange %ld\n", done + 1);
    return 1;
  }

  const double wallMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double cpuUs = cpu1 - cpu0;
  std::printf(
      "{\"exchanges\":%ld,\"delay_ms\":%ld,\"wall_ms\":%.1f,\"cpu_us\":%.0f,"
      "\"cpu_us_per_exchange\":%.1f,\"window_us_per_exchange\":%.1f,"
      "\"runs_per_exchange\":%.2f,\"device_cpu_us\":%s}\n",
      exchanges, delayMs, wallMs, cpuUs, cpuUs / static_cast<double>(exchanges),
      (window1 - window0) / static_cast<double>(exchanges),
      static_cast<double>(runs1 - runs0) / static_cast<double>(exchanges),
      got > 0 ? std::strtok(line, "\n") : "null");
  return 0;
}
