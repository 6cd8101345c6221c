#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "d2xx/virtual_bus.h"
#include "d2xx/wire.h"
#include "sim/bootloader.h"
#include "sim/device_model.h"
#include "sim/devsim.h"
#include "sync/wake.h"

namespace qel::sim {

std::string BusDir() {
  return d2xx::VirtualBusDir();
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must run before any call that may change it, such as the close on a failure
// path.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Creates each missing parent in turn: "/a/b/c" tries "/a", "/a/b" and "/a/b/c". Starting at 1
// keeps a leading slash from giving an empty prefix.
bool MakeDirs(const std::string& dir, std::string* error) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno("cannot create " + prefix);
      return false;
    }
  }
  // mkdir also reports EEXIST for a plain file, so the last check is that the path really is a
  // folder; a link to one passes.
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
  // The terminating zero must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(addr->sun_path)) {
    *error = "socket path too long (" + std::to_string(path.size()) + " bytes): " + path;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// dev and ino identify the socket file that was bound, so that closing does not remove another
// device's file. They stay 0 for TCP.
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
  // lstat does not follow a link, so a symbolic link at this path is refused as not being a
  // socket.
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
    // Only a successful connect shows a live device. After a failed one the file is removed,
    // because bind refuses a path that exists.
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
  // A listener already closed is left alone, so closing twice does no harm.
  if (l->fd < 0) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino) {
    ::unlink(path.c_str());
  }
  ::close(l->fd);
  l->fd = -1;
}

// Listens on 127.0.0.1:*port; a port of 0 becomes the one the system picked.
bool ListenTcp(int* port, Listener* out, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  // A replug must get its port back while the old connection lingers in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = Errno("cannot listen on 127.0.0.1:" + std::to_string(*port));
    ::close(fd);
    return false;
  }
  *port = ntohs(addr.sin_port);
  *out = {fd, 0, 0};
  return true;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Part of the bytes may already be out, for instance when the send timeout set in
    // AcceptConnection runs out, so the caller has to close the connection after a failure.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendLine(int fd, std::string_view line) {
  return SendAll(fd, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

}  // namespace

struct Device::Impl {
  // The model is built from the member opt, since o has been moved from by then; opt must
  // therefore stay declared before model.
  explicit Impl(Options o) : opt(std::move(o)), model(opt) {
    if (opt.busDir.empty()) opt.busDir = BusDir();
    path =
        opt.busDir + "/" + opt.description + (opt.serial.empty() ? "" : "@" + opt.serial) + ".sock";
  }

  // Fixed after construction.
  Options opt;
  std::string path;
  // The TCP port once bound (opt.tcpPort may be 0); only Plug and the serving thread, one at
  // a time, touch it.
  std::atomic<int> tcpPort{-1};

  // A negative tcpPort selects the Unix socket; 0 or more selects TCP.
  bool Tcp() const { return opt.tcpPort >= 0; }

  bool OpenListener(Listener* l, std::string* error) {
    if (!Tcp()) return Listen(path, l, error);
    // A port once bound is asked for again at each later plug. If opt.tcpPort is 0 and the system
    // picked 40001, a replug listens on 40001 again, so loaders keep their address.
    int port = tcpPort.load(std::memory_order_acquire);
    if (port < 0) port = opt.tcpPort;
    if (!ListenTcp(&port, l, error)) return false;
    tcpPort.store(port, std::memory_order_release);
    return true;
  }

  // Leaves fd at -1, which Serve reads as "not plugged in" and poll skips.
  void ShutListener(Listener* l) {
    if (!Tcp()) {
      CloseListener(l, path);
    } else if (l->fd >= 0) {
      ::close(l->fd);
      l->fd = -1;
    }
  }

  // The bootloader, faults and record; thread-safe on its own.
  DeviceModel model;
  std::atomic<int> connections{0};

  // Lifecycle: plugMu serialises Plug and Unplug; the thread owns every descriptor.
  std::mutex plugMu;
  std::jthread thread;
  std::atomic<bool> plugged{false};

  bool AcceptConnection(int listenFd, int* connFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Bound the writes, so a loader that stops reading cannot hang the device.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const bool busy = model.CurrentFaults().busy || *connFd >= 0;
    if (!busy) connections.fetch_add(1, std::memory_order_relaxed);
    if (busy) {
      SendLine(fd, d2xx::kGreetingBusy);
      ::close(fd);
      return false;
    }
    if (!SendLine(fd, d2xx::kGreetingOpen)) {
      ::close(fd);
      return false;
    }
    *connFd = fd;
    return true;
  }

  // The wake-up goes with the thread: only once Serve has returned has the stop callback that
  // signals it been destroyed, and so waited for.
  void Run(std::stop_token stop, Listener listener, std::unique_ptr<sync::Event> stopWake) {
    Serve(stop, listener, *stopWake);
  }

  void Serve(std::stop_token stop, Listener listener, sync::Event& stopWake) {
    // A reply delay should be what was asked, not that plus the kernel's timer slack.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::stop_callback wake(stop, [&stopWake] { stopWake.Signal(); });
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
        std::vector<std::uint8_t> bytes = model.OversizedPrefix();
        bytes.insert(bytes.end(), pending.front().bytes.begin(), pending.front().bytes.end());
        pending.pop_front();
        if (!SendAll(conn, bytes)) dropConnection();
      }
      if (listener.fd < 0 && replugAt && *replugAt <= now) {
        std::string error;
        if (OpenListener(&listener, &error)) {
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

      pollfd fds[3] = {{stopWake.native(), POLLIN, 0}, {listener.fd, POLLIN, 0}, {conn, POLLIN, 0}};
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
      if (model.Receive({buf, static_cast<std::size_t>(n)}, &reader, &pending)) {
        // Unplugged by a fault: the rest of what arrived is lost with the connection.
        dropConnection();
        ShutListener(&listener);
        plugged.store(false, std::memory_order_release);
        const int after = model.CurrentFaults().replugAfterMs;
        if (after >= 0) replugAt = Clock::now() + std::chrono::milliseconds(after);
      }
    }
    dropConnection();
    ShutListener(&listener);
    plugged.store(false, std::memory_order_release);
  }

  // Also joins a thread that has already finished on its own. Must not be called on the serving
  // thread, which would wait for itself.
  void Stop() {  // plugMu held
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
};

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Device::~Device() {
  // The thread uses a bare pointer to Impl, so it has to be joined before impl_ is destroyed.
  Unplug();
}

bool Device::Plug(std::string* error) {
  std::string ignored;
  std::string& err = error != nullptr ? *error : ignored;
  std::lock_guard lock(impl_->plugMu);
  if (impl_->thread.joinable() && impl_->plugged.load(std::memory_order_acquire)) return true;
  impl_->Stop();  // a thread that unplugged on a fault, or is waiting to plug in again
  if (!impl_->model.OpenLog(&err)) return false;
  // The bus reads the description as the name before the last '@'.
  const Options& o = impl_->opt;
  if (o.description.empty() || o.description.find('/') != std::string::npos ||
      o.serial.find_first_of("/@") != std::string::npos ||
      (o.serial.empty() && o.description.find('@') != std::string::npos)) {
    err = "description or serial cannot name a socket: \"" + o.description + "\" \"" + o.serial +
          "\"";
    return false;
  }
  if (!impl_->Tcp() && !MakeDirs(impl_->opt.busDir, &err)) return false;
  Listener listener;
  if (!impl_->OpenListener(&listener, &err)) return false;
  auto stopWake = std::make_unique<sync::Event>();
  if (!stopWake->ok()) {
    err = Errno("eventfd");
    impl_->ShutListener(&listener);
    return false;
  }
  impl_->plugged.store(true, std::memory_order_release);
  impl_->thread = std::jthread(
      [impl = impl_.get(), listener, stopWake = std::move(stopWake)](std::stop_token st) mutable {
        impl->Run(st, listener, std::move(stopWake));
      });
  return true;
}

// Returns once the thread has ended and its descriptors are closed; this also cancels a replug
// that a fault left waiting.
void Device::Unplug() {
  std::lock_guard lock(impl_->plugMu);
  impl_->Stop();
}

// False as well while a fault keeps the device away before its own replug.
bool Device::Plugged() const {
  return impl_->plugged.load(std::memory_order_acquire);
}

std::string Device::SocketPath() const {
  if (!impl_->Tcp()) return impl_->path;
  const int port = impl_->tcpPort.load(std::memory_order_acquire);
  // Before the first successful plug this shows the requested port, which may be 0.
  return "127.0.0.1:" + std::to_string(port < 0 ? impl_->opt.tcpPort : port);
}

void Device::SetFaults(const Faults& faults) {
  impl_->model.SetFaults(faults);
}

void Device::SetStamp(std::uint8_t major, std::uint8_t minor) {
  impl_->model.SetStamp(major, minor);
}

std::vector<std::uint8_t> Device::Memory() const {
  return impl_->model.Memory();
}

std::pair<std::uint8_t, std::uint8_t> Device::Stamp() const {
  return impl_->model.Stamp();
}

int Device::ResetCount() const {
  return impl_->model.ResetCount();
}

// Counts accepted loaders over the life of the object; a replug does not reset it.
int Device::ConnectionCount() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

std::vector<Request> Device::Requests() const {
  return impl_->model.Requests();
}

std::size_t Device::RequestCount() const {
  return impl_->model.RequestCount();
}

bool Device::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->model.WaitForRequests(n, bound);
}

std::string Device::SummaryJson(std::size_t from, std::size_t to) const {
  return impl_->model.SummaryJson(from, to);
}

std::string Device::LogSummary(std::size_t from, std::size_t to) {
  return impl_->model.LogSummary(from, to);
}

}  // namespace qel::sim
