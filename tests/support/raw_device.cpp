/*
 * Plays the device end of a Unix stream socket on the calling thread. Plug binds and listens,
 * Accept takes one waiting connection and keeps it only if the answer was OPEN, and Send, Receive
 * and WaitHangUp then work on that connection. A descriptor of -1 means closed, so Unplug and
 * CloseConnection can be repeated.
 */
#include "support/raw_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "d2xx/virtual_bus.h"

namespace qel::support {
namespace {

using Clock = std::chrono::steady_clock;

bool Readable(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or an error also makes poll return 1; the accept or recv that follows tells them
  // apart.
  return poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

}  // namespace

RawDevice::RawDevice(const std::string& fileStem)
    : path_(d2xx::VirtualBusDir() + "/" + fileStem + ".sock") {}

void RawDevice::Plug() {
  ASSERT_EQ(listen_, -1);
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below includes the terminating zero.
  ASSERT_LT(path_.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ASSERT_EQ(bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(listen(listen_, 8), 0);
}

void RawDevice::Unplug() {
  CloseConnection();
  if (listen_ >= 0) {
    close(listen_);
    listen_ = -1;
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail.
    unlink(path_.c_str());
  }
}

void RawDevice::CloseConnection() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

bool RawDevice::Accept(const char* line, std::chrono::milliseconds bound) {
  if (!Readable(listen_, bound)) return false;
  const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  if (write(fd, line, std::strlen(line)) != static_cast<ssize_t>(std::strlen(line))) {
    close(fd);
    return false;
  }
  if (std::strcmp(line, "OPEN\n") != 0) {
    close(fd);  // a held device refuses and hangs up
    return true;
  }
  // A new OPEN connection replaces the one held so far.
  CloseConnection();
  conn_ = fd;
  return true;
}

bool RawDevice::ConnectionPending() {
  return Readable(listen_, std::chrono::milliseconds(0));
}

void RawDevice::Send(const Bytes& bytes) {
  ASSERT_GE(conn_, 0);
  ASSERT_EQ(send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

RawDevice::Bytes RawDevice::Receive(std::size_t n, std::chrono::milliseconds bound) {
  Bytes got;
  const auto deadline = Clock::now() + bound;
  while (got.size() < n && conn_ >= 0) {
    // Counted from one fixed deadline, so bytes that trickle in do not extend the bound.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Readable(conn_, left)) break;
    std::uint8_t buf[512];
    // Leaves bytes beyond n in the socket for the next call: n = 600 asks for 512, then at most
    // 88.
    const ssize_t r = recv(conn_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

bool RawDevice::WaitHangUp(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (conn_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Readable(conn_, left)) return false;
    std::uint8_t buf[512];
    const ssize_t r = recv(conn_, buf, sizeof buf, 0);
    if (r == 0) {
      CloseConnection();
      return true;
    }
    if (r < 0) return false;
  }
  // Reached only when there was no connection to begin with.
  return false;
}

}  // namespace qel::support
