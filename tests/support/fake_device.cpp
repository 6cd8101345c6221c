/*
 * Plays a device on a Unix socket in the virtual bus folder, with a greeting chosen by the test. A
 * background thread accepts connections and answers each one, keeping at most one as the client
 * that Send and Receive talk to. That client's descriptor is shared between the thread and the
 * test under mu_. Unplug drops only the client, so the listener goes on and can greet a new one.
 */
#include "support/fake_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "d2xx/virtual_bus.h"

namespace qel::d2xx::testing {
namespace {

int BindListener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes, so the longest path accepted is 107, which leaves room for
  // the terminating zero copied below.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

void SendAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // test program.
    ssize_t r = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace

FakeDevice::FakeDevice(const std::string& file_name, Answer answer, std::string after_open)
    : path_(VirtualBusDir() + "/" + file_name),
      answer_(answer),
      after_open_(std::move(after_open)) {
  listen_fd_ = BindListener(path_);
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  char c = 0;
  // The byte wakes Serve from its endless poll. The join comes before the closes, so the thread
  // cannot use a closed descriptor or take a new client.
  if (write(stop_pipe_[1], &c, 1) != 1) std::abort();
  thread_.join();
  Unplug();
  for (int fd : other_fds_) close(fd);
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(path_.c_str());
}

void FakeDevice::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    switch (answer_) {
      case Answer::kOpen:
      case Answer::kLate:
        // A client that has hung up still counts as the holder until Unplug is called.
        if (client_fd_ >= 0) {
          SendAll(fd, "BUSY\n");
          close(fd);
          break;
        }
        // The sleep holds mu_, so Send, Receive and Unplug wait as well.
        if (answer_ == Answer::kLate) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SendAll(fd, "OPEN\n" + after_open_);
        client_fd_ = fd;
        break;
      case Answer::kBusy:
        SendAll(fd, "BUSY\n");
        close(fd);
        break;
      case Answer::kSilent:
        other_fds_.push_back(fd);
        break;
      case Answer::kGarbage:
        SendAll(fd, "HELLO\n");
        other_fds_.push_back(fd);
        break;
    }
  }
}

bool FakeDevice::Send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mu_);
  if (client_fd_ < 0) return false;
  ssize_t r = send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return r == static_cast<ssize_t>(bytes.size());
}

std::vector<std::uint8_t> FakeDevice::Receive(std::size_t n, std::chrono::milliseconds bound) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = client_fd_;
  }
  std::vector<std::uint8_t> got;
  if (fd < 0) return got;
  auto deadline = std::chrono::steady_clock::now() + bound;
  // Polling in 20 ms steps lets the deadline be noticed. The result can be shorter than n on a
  // timeout or a closed connection, and longer when one recv brings more.
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[256];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

void FakeDevice::Unplug() {
  std::lock_guard lock(mu_);
  if (client_fd_ >= 0) close(client_fd_);
  client_fd_ = -1;
}

void MakeStaleSocket(const std::string& file_name) {
  // Closing the listener leaves its file behind, with nobody to answer a connection.
  close(BindListener(VirtualBusDir() + "/" + file_name));
}

}  // namespace qel::d2xx::testing
