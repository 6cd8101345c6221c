#include "support/socket_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "d2xx/virtual_bus.h"

namespace qel::support {
namespace {

using Clock = std::chrono::steady_clock;

// A listening socket at path; -1 and a test failure when it cannot be made.
int Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 8) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool Readable(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t r = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

SocketDevice::SocketDevice(const std::string& fileName)
    : path_(d2xx::VirtualBusDir() + "/" + fileName) {}

SocketDevice::SocketDevice(const std::string& fileName, Greeting greeting, std::string afterOpen)
    : path_(d2xx::VirtualBusDir() + "/" + fileName),
      greeting_(greeting),
      afterOpen_(std::move(afterOpen)) {
  Plug();
  if (listen_ < 0) return;
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

void SocketDevice::Plug() {
  if (listen_ >= 0) return;
  listen_ = Listen(path_);
}

void SocketDevice::Unplug() {
  if (thread_.joinable()) {
    const char c = 0;
    if (write(stopPipe_[1], &c, 1) != 1) std::abort();
    thread_.join();
  }
  for (int& fd : stopPipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  CloseConnection();
  {
    sync::MutexLock lock(mu_);
    for (int fd : others_) close(fd);
    others_.clear();
  }
  if (listen_ >= 0) {
    close(listen_);
    listen_ = -1;
    unlink(path_.c_str());
  }
}

void SocketDevice::CloseConnection() {
  sync::MutexLock lock(mu_);
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

int SocketDevice::Connection() {
  sync::MutexLock lock(mu_);
  return conn_;
}

void SocketDevice::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sync::MutexLock lock(mu_);
    switch (*greeting_) {
      case Greeting::kOpen:
      case Greeting::kLate:
        if (conn_ >= 0) {
          SendAll(fd, "BUSY\n");
          close(fd);
          break;
        }
        if (*greeting_ == Greeting::kLate)
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SendAll(fd, "OPEN\n" + afterOpen_);
        conn_ = fd;
        break;
      case Greeting::kBusy:
        SendAll(fd, "BUSY\n");
        close(fd);
        break;
      case Greeting::kSilent:
        others_.push_back(fd);
        break;
      case Greeting::kGarbage:
        SendAll(fd, "HELLO\n");
        others_.push_back(fd);
        break;
    }
  }
}

bool SocketDevice::Accept(const char* line, std::chrono::milliseconds bound) {
  if (listen_ < 0 || !Readable(listen_, bound)) return false;
  const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  if (!SendAll(fd, line)) {
    close(fd);
    return false;
  }
  if (std::strcmp(line, "OPEN\n") != 0) {
    close(fd);  // a held device refuses and hangs up
    return true;
  }
  CloseConnection();
  sync::MutexLock lock(mu_);
  conn_ = fd;
  return true;
}

bool SocketDevice::ConnectionPending() {
  return listen_ >= 0 && Readable(listen_, std::chrono::milliseconds(0));
}

bool SocketDevice::Send(const Bytes& bytes) {
  sync::MutexLock lock(mu_);
  const bool sent = conn_ >= 0 && send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                      static_cast<ssize_t>(bytes.size());
  if (!sent) ADD_FAILURE() << "the device could not send " << bytes.size() << " bytes";
  return sent;
}

SocketDevice::Bytes SocketDevice::Receive(std::size_t n, std::chrono::milliseconds bound) {
  const int fd = Connection();
  Bytes got;
  const auto deadline = Clock::now() + bound;
  while (got.size() < n && fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) break;
    std::uint8_t buf[512];
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

bool SocketDevice::WaitHangUp(std::chrono::milliseconds bound) {
  const int fd = Connection();
  const auto deadline = Clock::now() + bound;
  while (fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return false;
    std::uint8_t buf[512];
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0) {
      CloseConnection();
      return true;
    }
    if (r < 0) return false;
  }
  return false;
}

void MakeStaleSocket(const std::string& fileName) {
  const int fd = Listen(d2xx::VirtualBusDir() + "/" + fileName);
  if (fd >= 0) close(fd);
}

}  // namespace qel::support
