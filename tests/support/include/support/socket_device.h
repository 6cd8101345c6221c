// A device on the virtual bus for the tests: a listening socket "<bus folder>/<file name>" that
// greets a connection with a line (OPEN, BUSY ...) and then carries raw bytes both ways. The
// test thread drives it (Plug, Accept, Send, Receive, WaitHangUp), or it answers every
// connection by itself on a thread of its own, as an Greeting says. Every wait has a bound that
// only catches a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/thread_annotations.h"

namespace qel::support {

inline constexpr std::chrono::milliseconds kDeviceHang{5000};

// How a device that answers by itself greets each connection.
enum class Greeting {
  kOpen,     // "OPEN\n" to the first connection, "BUSY\n" to any while that one is held
  kBusy,     // "BUSY\n", then closes
  kSilent,   // accepts and says nothing
  kGarbage,  // a line that is neither OPEN nor BUSY
  kLate,     // "OPEN\n" after 150 ms
};

class SocketDevice {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Driven by the test thread; not on the bus until Plug.
  explicit SocketDevice(const std::string& fileName);
  // On the bus at once, answering by itself; afterOpen goes out in the same write as "OPEN\n".
  SocketDevice(const std::string& fileName, Greeting greeting, std::string afterOpen = {});
  ~SocketDevice() { Unplug(); }
  SocketDevice(const SocketDevice&) = delete;
  SocketDevice& operator=(const SocketDevice&) = delete;

  // Starts listening (a test failure if it cannot).
  void Plug();
  // Closes every connection and removes the socket: the device has left the bus.
  void Unplug();
  // Hangs up the open connection and stays on the bus.
  void CloseConnection();

  // Takes the next connection (within the bound) and answers it with the given line; a line
  // other than OPEN hangs up after it, as a held device does.
  bool Accept(const char* line = "OPEN\n", std::chrono::milliseconds bound = kDeviceHang);
  // True when a connection is waiting to be accepted.
  bool ConnectionPending();

  // To the open connection; false (and a test failure) when there is none or the send failed.
  bool Send(const Bytes& bytes);
  // Reads exactly n bytes from the peer, or fewer if the bound passes or it hangs up.
  Bytes Receive(std::size_t n, std::chrono::milliseconds bound = kDeviceHang);
  // True once the peer has closed its end; any bytes it wrote before are dropped.
  bool WaitHangUp(std::chrono::milliseconds bound = kDeviceHang);

 private:
  void Serve();
  int Connection();

  const std::string path_;
  const std::optional<Greeting> greeting_;
  const std::string afterOpen_;
  int listen_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;  // answers by itself
  sync::Mutex mu_;
  int conn_ QEL_GUARDED_BY(mu_) = -1;
  std::vector<int> others_ QEL_GUARDED_BY(mu_);  // silent connections kept open
};

// Makes a socket file that nobody listens on, as a crashed device leaves behind.
void MakeStaleSocket(const std::string& fileName);

}  // namespace qel::support
