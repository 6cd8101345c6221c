#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "sim/bootloader.h"
#include "sim/devsim.h"
#include "sim/sha256.h"

namespace qel::sim {

std::string BusDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/qel-usb";
  }
  return "/tmp/qel-usb-" + std::to_string(::getuid());
}

namespace {

using Clock = std::chrono::steady_clock;

// Junk the loader must drop: a lone 0F (the hunt starts over on the next byte) but never a
// 0F at the end, which would pair with the real preamble and shift the frame.
constexpr std::uint8_t kGarbage[] = {0x41, 0x0F, 0x42, 0x13, 0x00, 0xFF, 0x04, 0x05};

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0x0F];
  }
  return s;
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool MakeDirs(const std::string& dir, std::string* error) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno("cannot create " + prefix);
      return false;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a folder";
    return false;
  }
  return true;
}

bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) {
    *error = "socket path too long (" + std::to_string(path.size()) + " bytes): " + path;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

struct Listener {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Binds the device socket. A socket file left by a device that died is replaced; one that a
// live device still answers on is not.
bool Listen(const std::string& path, Listener* out, std::string* error) {
  sockaddr_un addr{};
  if (!FillAddress(path, &addr, error)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      *error = Errno("socket");
      return false;
    }
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(probe);
    if (rc == 0) {
      *error = "a device is already plugged at " + path;
      return false;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::lstat(path.c_str(), &st) != 0) {
    *error = Errno("cannot listen on " + path);
    ::close(fd);
    return false;
  }
  *out = {fd, st.st_dev, st.st_ino};
  return true;
}

// Removes the socket file only if it is still the one we bound.
void CloseListener(Listener* l, const std::string& path) {
  if (l->fd < 0) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino) {
    ::unlink(path.c_str());
  }
  ::close(l->fd);
  l->fd = -1;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendLine(int fd, const char* line) {
  return SendAll(fd, {reinterpret_cast<const std::uint8_t*>(line), std::strlen(line)});
}

struct PendingReply {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

struct Device::Impl {
  explicit Impl(Options o) : opt(std::move(o)), boot(opt.major, opt.minor), faults(opt.faults) {
    if (opt.busDir.empty()) opt.busDir = BusDir();
    path =
        opt.busDir + "/" + opt.description + (opt.serial.empty() ? "" : "@" + opt.serial) + ".sock";
  }

  // Fixed after construction.
  Options opt;
  std::string path;
  const Clock::time_point t0 = Clock::now();

  // Device state, shared with the serving thread.
  mutable std::mutex mu;
  mutable std::condition_variable requestsChanged;
  Bootloader boot;
  Faults faults;
  int repliesSinceFaults = 0;
  int requestsSinceFaults = 0;
  int blocksSinceFaults = 0;
  bool oversizedSent = false;
  int connections = 0;
  std::vector<Request> requests;
  std::FILE* log = nullptr;

  // Lifecycle: plugMu serialises Plug and Unplug; the thread owns every descriptor.
  std::mutex plugMu;
  std::jthread thread;
  std::atomic<bool> plugged{false};

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  }

  void WriteLog(const std::string& line) {  // mu held
    if (log == nullptr) return;
    std::fputs(line.c_str(), log);
    std::fputc('\n', log);
    std::fflush(log);
  }

  void Record(Request r, const std::string& extra) {  // mu held
    // Wall-clock time too, so a log can be lined up with another program's (the host's).
    const auto epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    WriteLog("{\"t_ms\":" + std::to_string(r.timeMs) + ",\"epoch_ms\":" + std::to_string(epochMs) +
             ",\"n\":" + std::to_string(requests.size() + 1) + ",\"name\":\"" + r.name +
             "\",\"payload\":\"" + Hex(r.payload) + "\"" + extra + "}");
    requests.push_back(std::move(r));
    requestsChanged.notify_all();
  }

  // One frame from the loader. Queues the reply it earns; true when a fault says unplug now.
  bool OnFrame(FrameReader::Result result, std::span<const std::uint8_t> body,
               std::deque<PendingReply>* pending) {
    std::lock_guard lock(mu);
    Request req{NowMs(), {}, {}};
    if (result == FrameReader::Result::kBad) {
      req.payload.assign(body.begin(), body.end());
      req.name = "bad-frame";
      Record(std::move(req), "");
      return false;
    }
    std::span<const std::uint8_t> payload = body.empty() ? body : body.first(body.size() - 1);
    req.payload.assign(payload.begin(), payload.end());
    Outcome o = boot.Handle(payload, faults);
    req.name = o.name;
    ++requestsSinceFaults;
    if (o.isBlock) ++blocksSinceFaults;
    const bool unplug =
        (faults.unplugAfterRequestN > 0 && requestsSinceFaults == faults.unplugAfterRequestN) ||
        (o.isBlock && faults.unplugAfterBlocks > 0 &&
         blocksSinceFaults == faults.unplugAfterBlocks);
    // A restart forgets what it was about to send.
    if (o.isReset) pending->clear();

    std::string extra;
    if (unplug) {
      extra = ",\"fault\":\"unplug\"";
    } else if (o.reply) {
      const int k = ++repliesSinceFaults;
      extra = ",\"reply\":\"" + Hex(*o.reply) + "\"";
      if (faults.neverReply || (faults.silentAfterReplyN > 0 && k > faults.silentAfterReplyN)) {
        extra += ",\"fault\":\"never-reply\"";
      } else if (faults.dropReplyN == k) {
        extra += ",\"fault\":\"drop\"";
      } else {
        unsigned delayMs = faults.replyDelayMs;
        const bool late = faults.answerLate || faults.lateReplyN == k;
        if (late) delayMs = std::max(delayMs, kLateMs);
        const bool corrupt = faults.corruptReplyN == k;
        if (late || corrupt) {
          extra += std::string(",\"fault\":\"") + (late ? "late" : "") +
                   (late && corrupt ? "," : "") + (corrupt ? "corrupt" : "") + "\"";
        }
        PendingReply r{Clock::now() + std::chrono::milliseconds(delayMs), {}};
        // A bootloader answers in order: a late reply holds back the ones after it.
        if (!pending->empty()) r.due = std::max(r.due, pending->back().due);
        if (faults.garbageBeforeFrames) r.bytes.assign(std::begin(kGarbage), std::end(kGarbage));
        auto frame = EncodeFrame(*o.reply, corrupt ? 1 : 0);
        r.bytes.insert(r.bytes.end(), frame.begin(), frame.end());
        pending->push_back(std::move(r));
      }
    }
    Record(std::move(req), extra);
    return unplug;
  }

  // Prepended to the first reply that goes out, when the fault asks for it: a body far longer
  // than the loader's store, whose sum is otherwise good.
  std::vector<std::uint8_t> OversizedPrefix() {
    std::lock_guard lock(mu);
    if (!faults.oversizedFrame || oversizedSent) return {};
    oversizedSent = true;
    std::vector<std::uint8_t> body(259, 0x11);
    return EncodeFrame(body);
  }

  bool AcceptConnection(int listenFd, int* connFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Bound the writes, so a loader that stops reading cannot hang the device.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool busy;
    {
      std::lock_guard lock(mu);
      busy = faults.busy || *connFd >= 0;
      if (!busy) ++connections;
    }
    if (busy) {
      SendLine(fd, "BUSY\n");
      ::close(fd);
      return false;
    }
    if (!SendLine(fd, "OPEN\n")) {
      ::close(fd);
      return false;
    }
    *connFd = fd;
    return true;
  }

  void Run(std::stop_token stop, Listener listener, int wakeFd) {
    Serve(stop, listener, wakeFd);
    // Only now: the stop callback that writes to it has been destroyed, and so waited for.
    ::close(wakeFd);
  }

  void Serve(std::stop_token stop, Listener listener, int wakeFd) {
    // A reply delay should be what was asked, not that plus the kernel's timer slack.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::stop_callback wake(stop, [wakeFd] {
      std::uint64_t one = 1;
      ssize_t rc = ::write(wakeFd, &one, sizeof one);
      (void)rc;  // a full counter still wakes poll
    });
    int conn = -1;
    FrameReader reader;
    std::deque<PendingReply> pending;
    std::optional<Clock::time_point> replugAt;
    auto dropConnection = [&] {
      if (conn >= 0) ::close(conn);
      conn = -1;
      reader.Reset();
      pending.clear();
    };

    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      // Replies that are due.
      while (conn >= 0 && !pending.empty() && pending.front().due <= now) {
        std::vector<std::uint8_t> bytes = OversizedPrefix();
        bytes.insert(bytes.end(), pending.front().bytes.begin(), pending.front().bytes.end());
        pending.pop_front();
        if (!SendAll(conn, bytes)) dropConnection();
      }
      if (listener.fd < 0 && replugAt && *replugAt <= now) {
        std::string error;
        if (Listen(path, &listener, &error)) {
          replugAt.reset();
          plugged.store(true, std::memory_order_release);
        } else {
          replugAt = now + std::chrono::milliseconds(100);  // the name may be taken for now
        }
      }
      if (listener.fd < 0 && !replugAt) break;  // unplugged for good

      std::optional<Clock::time_point> next;
      if (conn >= 0 && !pending.empty()) next = pending.front().due;
      if (replugAt && (!next || *replugAt < *next)) next = replugAt;
      int timeoutMs = -1;
      if (next) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
      }

      pollfd fds[3] = {{wakeFd, POLLIN, 0}, {listener.fd, POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(fds, 3, timeoutMs) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) continue;  // stop requested: the loop condition ends it
      if (listener.fd >= 0 && (fds[1].revents & POLLIN) != 0) AcceptConnection(listener.fd, &conn);
      if (conn < 0 || fds[2].revents == 0) continue;

      std::uint8_t buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // the loader closed its end
        dropConnection();
        continue;
      }
      for (ssize_t i = 0; i < n && conn >= 0; ++i) {
        FrameReader::Result r = reader.Feed(buf[i]);
        if (r == FrameReader::Result::kNone) continue;
        if (OnFrame(r, reader.Body(), &pending)) {
          // Unplugged by a fault: the rest of what arrived is lost with the connection.
          dropConnection();
          CloseListener(&listener, path);
          plugged.store(false, std::memory_order_release);
          int after;
          {
            std::lock_guard lock(mu);
            after = faults.replugAfterMs;
          }
          if (after >= 0) replugAt = Clock::now() + std::chrono::milliseconds(after);
        }
      }
    }
    dropConnection();
    CloseListener(&listener, path);
    plugged.store(false, std::memory_order_release);
  }

  void Stop() {  // plugMu held
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
};

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Device::~Device() {
  Unplug();
  std::lock_guard lock(impl_->mu);
  if (impl_->log != nullptr) std::fclose(impl_->log);
}

bool Device::Plug(std::string* error) {
  std::string ignored;
  std::string& err = error != nullptr ? *error : ignored;
  std::lock_guard lock(impl_->plugMu);
  if (impl_->thread.joinable() && impl_->plugged.load(std::memory_order_acquire)) return true;
  impl_->Stop();  // a thread that unplugged on a fault, or is waiting to plug in again
  {
    std::lock_guard state(impl_->mu);
    if (!impl_->opt.logPath.empty() && impl_->log == nullptr) {
      impl_->log = std::fopen(impl_->opt.logPath.c_str(), "a");
      if (impl_->log == nullptr) {
        err = Errno("cannot open log " + impl_->opt.logPath);
        return false;
      }
    }
  }
  // The bus reads the description as the name before the last '@'.
  const Options& o = impl_->opt;
  if (o.description.empty() || o.description.find('/') != std::string::npos ||
      o.serial.find_first_of("/@") != std::string::npos ||
      (o.serial.empty() && o.description.find('@') != std::string::npos)) {
    err = "description or serial cannot name a socket: \"" + o.description + "\" \"" + o.serial +
          "\"";
    return false;
  }
  if (!MakeDirs(impl_->opt.busDir, &err)) return false;
  Listener listener;
  if (!Listen(impl_->path, &listener, &err)) return false;
  int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    err = Errno("eventfd");
    CloseListener(&listener, impl_->path);
    return false;
  }
  impl_->plugged.store(true, std::memory_order_release);
  impl_->thread = std::jthread([impl = impl_.get(), listener, wakeFd](std::stop_token st) {
    impl->Run(st, listener, wakeFd);
  });
  return true;
}

void Device::Unplug() {
  std::lock_guard lock(impl_->plugMu);
  impl_->Stop();
}

bool Device::Plugged() const {
  return impl_->plugged.load(std::memory_order_acquire);
}

std::string Device::SocketPath() const {
  return impl_->path;
}

void Device::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
  impl_->repliesSinceFaults = 0;
  impl_->requestsSinceFaults = 0;
  impl_->blocksSinceFaults = 0;
  impl_->oversizedSent = false;
}

void Device::SetStamp(std::uint8_t major, std::uint8_t minor) {
  std::lock_guard lock(impl_->mu);
  impl_->boot.SetStamp(major, minor);
}

std::vector<std::uint8_t> Device::Memory() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boot.Memory();
}

std::pair<std::uint8_t, std::uint8_t> Device::Stamp() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boot.Stamp();
}

int Device::ResetCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boot.ResetCount();
}

int Device::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<Request> Device::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool Device::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->requestsChanged.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

std::string Device::SummaryJson(std::size_t from, std::size_t to) const {
  to = std::min(to, kMemorySize);
  from = std::min(from, to);
  std::lock_guard lock(impl_->mu);
  const auto& mem = impl_->boot.Memory();
  auto [major, minor] = impl_->boot.Stamp();
  return "{\"summary\":true,\"sha256\":\"" + Sha256Hex(std::span(mem).subspan(from, to - from)) +
         "\",\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) + ",\"stamp\":\"" +
         std::to_string(major) + "." + std::to_string(minor) +
         "\",\"resets\":" + std::to_string(impl_->boot.ResetCount()) +
         ",\"requests\":" + std::to_string(impl_->requests.size()) + "}";
}

std::string Device::LogSummary(std::size_t from, std::size_t to) {
  std::string line = SummaryJson(from, to);
  std::lock_guard lock(impl_->mu);
  impl_->WriteLog(line);
  return line;
}

}  // namespace qel::sim
