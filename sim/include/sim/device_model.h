// The simulated device apart from its transport: the bootloader behind a frame reader, the
// fault switches with their counts, the record of requests (their count, and every request
// only when asked) and the JSON lines log. The socket
// device (qel-devsim) and the emulated USB chip (qel-chipsim) both carry one, so a fault means
// the same on either road.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/bootloader.h"
#include "sim/devsim.h"
#include "sync/thread_annotations.h"

namespace qel::sim {

// Bytes the device sends once `due` has come; replies leave in order.
struct PendingReply {
  std::chrono::steady_clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

class DeviceModel {
 public:
  explicit DeviceModel(const Options& options);
  ~DeviceModel();
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  // Opens the log named in the options (appending), once; true when there is none.
  bool OpenLog(std::string* error);

  // Bytes from the host, in order, through the transport's own reader. Earned replies are
  // queued on *pending; a reset clears it. True when a fault unplugs the device on this
  // input: the bytes after that frame are not taken.
  bool Receive(std::span<const std::uint8_t> bytes, FrameReader* reader,
               std::deque<PendingReply>* pending);
  // Prepended to the first reply that goes out when the oversized fault is set (else empty).
  std::vector<std::uint8_t> OversizedPrefix();

  Faults CurrentFaults() const;
  // Replaces the switches and starts their counts again.
  void SetFaults(const Faults& faults);
  void SetStamp(std::uint8_t major, std::uint8_t minor);

  std::vector<std::uint8_t> Memory() const;
  std::pair<std::uint8_t, std::uint8_t> Stamp() const;
  int ResetCount() const;
  // Every request received, in order, when the options keep them; empty otherwise.
  std::vector<Request> Requests() const;
  // How many were received, kept or not.
  std::size_t RequestCount() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const;
  std::string SummaryJson(std::size_t from, std::size_t to) const;
  std::string LogSummary(std::size_t from, std::size_t to);

 private:
  bool OnFrame(FrameReader::Result result, std::span<const std::uint8_t> body,
               std::deque<PendingReply>* pending) QEL_EXCLUDES(mu_);
  // reply: the reply as the bootloader made it (nullptr: none to log); fault: empty or the
  // faults applied, comma-separated.
  void Record(Request r, const std::vector<std::uint8_t>* reply, const std::string& fault)
      QEL_REQUIRES(mu_);
  void WriteLog(const std::string& line) QEL_REQUIRES(mu_);
  std::int64_t NowMs() const;

  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  const std::string logPath_;
  const bool keepRequests_;
  mutable sync::Mutex mu_;
  mutable sync::CondVar requestsChanged_;
  Bootloader boot_ QEL_GUARDED_BY(mu_);
  Faults faults_ QEL_GUARDED_BY(mu_);
  int repliesSinceFaults_ QEL_GUARDED_BY(mu_) = 0;
  int requestsSinceFaults_ QEL_GUARDED_BY(mu_) = 0;
  int blocksSinceFaults_ QEL_GUARDED_BY(mu_) = 0;
  bool oversizedSent_ QEL_GUARDED_BY(mu_) = false;
  std::size_t requestCount_ QEL_GUARDED_BY(mu_) = 0;
  std::vector<Request> requests_ QEL_GUARDED_BY(mu_);  // empty unless keepRequests_
  std::FILE* log_ QEL_GUARDED_BY(mu_) = nullptr;
};

// Lower-case hex of the bytes.
std::string Hex(std::span<const std::uint8_t> bytes);

}  // namespace qel::sim
