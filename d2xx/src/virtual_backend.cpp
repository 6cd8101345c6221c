// Virtual devices: Unix stream sockets in the bus folder (docs/virtual-devices.md).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "d2xx/virtual_bus.h"

namespace qel::d2xx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeTimeout = std::chrono::milliseconds(500);
constexpr DWORD kDefaultTimeoutMs = 100;
constexpr std::size_t kChunk = 4096;
// Longer than "OPEN" or "BUSY" by far; a device that sends more without a newline is not one.
constexpr std::size_t kMaxHandshakeLine = 64;

int MsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends before its deadline and spins.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

// 1 ready, 0 deadline passed, -1 error. Restarts after signals.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, MsUntil(deadline));
    if (r > 0) return 1;
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// Socket files of the bus folder that stand for a device; a plain readdir, no stat unless the
// file system does not say what an entry is.
template <typename Fn>
void ForEachDevice(Fn&& fn) {
  std::string dir = VirtualBusDir();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    auto description = DescriptionFromSocketName(e->d_name);
    if (!description) continue;
    bool is_socket = e->d_type == DT_SOCK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_socket =
          fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
    }
    if (is_socket) fn(std::string(e->d_name), *description);
  }
  closedir(d);
}

class VirtualPort final : public Port {
 public:
  VirtualPort(int fd, RxBuffer early) : fd_(fd), rx_(std::move(early)) {}
  ~VirtualPort() override { close(fd_); }
  VirtualPort(const VirtualPort&) = delete;
  VirtualPort& operator=(const VirtualPort&) = delete;

  FT_STATUS SetTimeouts(DWORD read_ms, DWORD write_ms) override {
    read_ms_ = read_ms;
    write_ms_ = write_ms;
    return FT_OK;
  }

  FT_STATUS Purge() override {
    rx_.Clear();
    if (gone_) return FT_IO_ERROR;
    // What already sits in the socket was received too. Bounded, so a device that never stops
    // talking cannot keep the reset going.
    std::uint8_t scratch[kChunk];
    for (int i = 0; i < 64; ++i) {
      ssize_t r = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r < 0 && errno == EINTR) continue;
      gone_ = true;  // EOF or a socket error: the device has left
      return FT_IO_ERROR;
    }
    return FT_OK;
  }

  FT_STATUS QueueStatus(DWORD* count) override {
    if (rx_.Empty() && !gone_) FillOnce();
    if (rx_.Empty() && gone_) return FT_IO_ERROR;
    *count = static_cast<DWORD>(rx_.Size());
    return FT_OK;
  }

  FT_STATUS Read(std::uint8_t* buf, DWORD n, DWORD* got) override {
    auto deadline = Clock::now() + std::chrono::milliseconds(read_ms_);
    DWORD done = static_cast<DWORD>(rx_.Take(buf, n));
    while (done < n && !gone_) {
      if (!FillOnce()) {
        if (gone_ || WaitFd(fd_, POLLIN, deadline) <= 0) break;
        continue;
      }
      done += static_cast<DWORD>(rx_.Take(buf + done, n - done));
    }
    *got = done;
    return done == 0 && n > 0 && gone_ ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD* written) override {
    auto deadline = Clock::now() + std::chrono::milliseconds(write_ms_);
    DWORD done = 0;
    while (done < n && !gone_) {
      // MSG_NOSIGNAL: a device that has left must not kill the program with SIGPIPE.
      ssize_t r = send(fd_, buf + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<DWORD>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitFd(fd_, POLLOUT, deadline) <= 0) break;
        continue;
      }
      gone_ = true;
    }
    *written = done;
    return done == n ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS WaitRx(DWORD ms) override {
    if (!rx_.Empty() || gone_) return FT_OK;
    WaitFd(fd_, POLLIN, Clock::now() + std::chrono::milliseconds(ms));
    return FT_OK;
  }

 private:
  // One non-waiting read into the buffer. True when bytes arrived; marks the port gone on EOF
  // or a socket error.
  bool FillOnce() {
    std::uint8_t chunk[kChunk];
    for (;;) {
      ssize_t r = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r > 0) {
        rx_.Append(chunk, static_cast<std::size_t>(r));
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gone_ = true;
      return false;
    }
  }

  int fd_;
  RxBuffer rx_;
  bool gone_ = false;
  DWORD read_ms_ = kDefaultTimeoutMs;
  DWORD write_ms_ = kDefaultTimeoutMs;
};

// Connects to one socket and runs the handshake. The fd on success, else -1. Bytes that came
// after the "OPEN\n" line already belong to the stream and are handed back in *early.
int Connect(const std::string& path, Clock::time_point deadline, RxBuffer* early) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;  // cannot be addressed
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking throughout: a device whose listen queue is full must not stall the open.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    bool pending = err == EINPROGRESS && WaitFd(fd, POLLOUT, deadline) == 1;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (!pending || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error) {
      close(fd);
      return -1;
    }
  }

  std::string line;
  std::uint8_t chunk[kMaxHandshakeLine];
  for (;;) {
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd, POLLIN, deadline) != 1) break;  // silent device
      continue;
    }
    if (r <= 0) break;  // closed (BUSY and gone) or broken
    auto* end = static_cast<std::uint8_t*>(std::memchr(chunk, '\n', static_cast<std::size_t>(r)));
    if (end == nullptr) {
      line.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(r));
      if (line.size() > kMaxHandshakeLine) break;
      continue;
    }
    line.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(end - chunk));
    if (line != "OPEN") break;  // "BUSY" or anything unexpected
    std::size_t used = static_cast<std::size_t>(end - chunk) + 1;
    early->Append(chunk + used, static_cast<std::size_t>(r) - used);
    return fd;
  }
  close(fd);
  return -1;
}

class VirtualBackend final : public Backend {
 public:
  // Stateless between calls: the folder is the device list, so there is nothing to guard.
  DWORD Count() override {
    DWORD n = 0;
    ForEachDevice([&](const std::string&, const std::string&) { ++n; });
    return n;
  }

  FT_STATUS Open(std::string_view description, std::unique_ptr<Port>* port) override {
    auto deadline = Clock::now() + kHandshakeTimeout;
    std::vector<std::string> names;
    ForEachDevice([&](const std::string& name, const std::string& desc) {
      if (desc == description) names.push_back(name);
    });
    if (names.empty()) return FT_DEVICE_NOT_FOUND;
    std::sort(names.begin(), names.end());  // same choice every time when several match
    std::string dir = VirtualBusDir();
    for (const auto& name : names) {
      RxBuffer early;
      int fd = Connect(dir + "/" + name, deadline, &early);
      if (fd >= 0) {
        *port = std::make_unique<VirtualPort>(fd, std::move(early));
        return FT_OK;
      }
      if (Clock::now() >= deadline) break;
    }
    return FT_DEVICE_NOT_OPENED;
  }
};

}  // namespace

std::unique_ptr<Backend> MakeVirtualBackend() {
  return std::make_unique<VirtualBackend>();
}

}  // namespace qel::d2xx
