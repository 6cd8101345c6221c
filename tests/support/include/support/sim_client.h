// A raw client of a virtual device for the simulator's tests: connects to the socket, reads
// the OPEN/BUSY line, writes request frames and reads reply frames with a bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bootloader.h"

namespace qel::support {

using Bytes = std::vector<std::uint8_t>;

// A fresh bus folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qel-sim-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  // Connects and returns the first line the device sends ("OPEN", "BUSY", or "" on failure).
  // path: a socket file, or "127.0.0.1:<port>" for a device on TCP.
  std::string Connect(const std::string& path) {
    Close();
    int rc;
    if (path.rfind(kLoopback, 0) == 0) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(path.substr(kLoopback.size()))));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
      Close();
      return "";
    }
    std::string line;
    while (line.size() < 16) {
      std::optional<std::uint8_t> b = ReadByte(std::chrono::milliseconds(2000));
      if (!b || *b == '\n') break;
      line += static_cast<char>(*b);
    }
    return line;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reader_.Reset();
  }

  bool SendRaw(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Send(const Bytes& payload) { return SendRaw(sim::EncodeFrame(payload)); }

  struct Frame {
    sim::FrameReader::Result result = sim::FrameReader::Result::kNone;
    Bytes body;  // payload then check
    Bytes payload() const { return body.empty() ? body : Bytes(body.begin(), body.end() - 1); }
  };
  // The next frame verdict within the bound; nullopt when none came (or the device closed).
  std::optional<Frame> ReadFrame(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      std::optional<std::uint8_t> b = ReadByte(left);
      if (!b) return std::nullopt;
      raw_.push_back(*b);
      if (auto r = reader_.Feed(*b); r != sim::FrameReader::Result::kNone) {
        return Frame{r, Bytes(reader_.Body().begin(), reader_.Body().end())};
      }
    }
  }
  // Request and the payload of its good reply.
  std::optional<Bytes> Exchange(const Bytes& payload,
                                std::chrono::milliseconds bound = std::chrono::milliseconds(3000)) {
    if (!Send(payload)) return std::nullopt;
    auto f = ReadFrame(bound);
    if (!f || f->result != sim::FrameReader::Result::kGood) return std::nullopt;
    return f->payload();
  }

  // True when the device closed the connection within the bound.
  bool ClosedByPeer(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        std::uint8_t b;
        ssize_t n = ::recv(fd_, &b, 1, 0);
        if (n <= 0) return true;
        raw_.push_back(b);
      }
    }
    return false;
  }

  // Every byte received after the OPEN line.
  const Bytes& raw() const { return raw_; }

 private:
  static constexpr std::string_view kLoopback = "127.0.0.1:";

  std::optional<std::uint8_t> ReadByte(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    std::uint8_t b;
    if (::recv(fd_, &b, 1, 0) != 1) return std::nullopt;
    return b;
  }

  int fd_ = -1;
  sim::FrameReader reader_;
  Bytes raw_;
};

inline Bytes BlockWrite(std::uint16_t addr, const Bytes& data) {
  // Sized first: GCC 12 warns falsely on inserting into the four-byte list at -O2.
  Bytes p(4 + data.size());
  p[0] = 0x02;
  p[1] = static_cast<std::uint8_t>(data.size() / 32);
  p[2] = static_cast<std::uint8_t>(addr);
  p[3] = static_cast<std::uint8_t>(addr >> 8);
  std::copy(data.begin(), data.end(), p.begin() + 4);
  return p;
}

inline Bytes CheckRead(std::size_t size) {
  return {0x01, 0x01, static_cast<std::uint8_t>(size - 1),
          static_cast<std::uint8_t>((size - 1) >> 8), 0x00};
}

inline const Bytes kReadVersion{0x00, 0x02};
inline const Bytes kReset{0x00, 0x00};
inline const Bytes kOpening{0x55, 0xAA, 0x55};

}  // namespace qel::support
