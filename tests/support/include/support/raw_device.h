// A device on the virtual bus driven by the test thread itself: it listens on
// "<bus folder>/<name>.sock", answers a connection with a line of its choice (OPEN, BUSY ...),
// then carries raw bytes both ways. Every wait has a bound that only catches a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::support {

inline constexpr std::chrono::milliseconds kDeviceHang{5000};

class RawDevice {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit RawDevice(const std::string& fileStem);
  ~RawDevice() { Unplug(); }
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;

  // Starts listening (a test failure if it cannot).
  void Plug();
  // Closes the connection and removes the socket: the device has left the bus.
  void Unplug();
  void CloseConnection();

  // Takes the next connection (within the bound) and answers it with the given line; a line
  // other than OPEN hangs up after it, as a held device does.
  bool Accept(const char* line = "OPEN\n", std::chrono::milliseconds bound = kDeviceHang);
  // True when a connection is waiting to be accepted.
  bool ConnectionPending();

  void Send(const Bytes& bytes);
  // Reads exactly n bytes from the peer, or fewer if the bound passes or it hangs up.
  Bytes Receive(std::size_t n, std::chrono::milliseconds bound = kDeviceHang);
  // True once the peer has closed its end; any bytes it wrote before are dropped.
  bool WaitHangUp(std::chrono::milliseconds bound = kDeviceHang);

 private:
  std::string path_;
  int listen_ = -1;
  int conn_ = -1;
};

}  // namespace qel::support
