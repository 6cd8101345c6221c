// A virtual device for the tests: a listening socket in the bus folder with a thread that
// accepts connections and answers them the way it was told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::d2xx::testing {

enum class Answer {
  kOpen,     // "OPEN\n" to the first connection, "BUSY\n" to any while that one is held
  kBusy,     // "BUSY\n", then closes
  kSilent,   // accepts and says nothing
  kGarbage,  // a line that is neither OPEN nor BUSY
  kLate,     // "OPEN\n" after 150 ms
};

class FakeDevice {
 public:
  // Plugs in at <bus folder>/<file_name>. `after_open` goes out in the same write as "OPEN\n".
  FakeDevice(const std::string& file_name, Answer answer, std::string after_open = {});
  ~FakeDevice();  // unplugs and removes the socket
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // To the connection that got "OPEN\n". False when there is none or the send failed.
  bool Send(const std::vector<std::uint8_t>& bytes);
  // Reads until n bytes arrived from the open connection or the bound passed.
  std::vector<std::uint8_t> Receive(std::size_t n,
                                    std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Closes the open connection, as an unplugged device would.
  void Unplug();

 private:
  void Serve();

  std::string path_;
  Answer answer_;
  std::string after_open_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mu_;
  int client_fd_ = -1;          // guarded by mu_
  std::vector<int> other_fds_;  // guarded by mu_: silent connections kept open
  std::thread thread_;
};

// Makes a socket file that nobody listens on, as a crashed device leaves behind.
void MakeStaleSocket(const std::string& file_name);

}  // namespace qel::d2xx::testing
