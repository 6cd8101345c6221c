#include "sim/device_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/sha256.h"

namespace qel::sim {
namespace {

using Clock = std::chrono::steady_clock;
// Members stay in the order they are written in.
using Json = nlohmann::ordered_json;

// Junk the loader must drop: a lone 0F (the hunt starts over on the next byte) but never a
// 0F at the end, which would pair with the real preamble and shift the frame.
constexpr std::uint8_t kGarbage[] = {0x41, 0x0F, 0x42, 0x13, 0x00, 0xFF, 0x04, 0x05};

}  // namespace

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0x0F];
  }
  return s;
}

DeviceModel::DeviceModel(const Options& options)
    : logPath_(options.logPath),
      keepRequests_(options.keepRequests),
      boot_(options.major, options.minor),
      faults_(options.faults) {}

DeviceModel::~DeviceModel() {
  sync::MutexLock lock(mu_);
  if (log_ != nullptr) std::fclose(log_);
}

bool DeviceModel::OpenLog(std::string* error) {
  sync::MutexLock lock(mu_);
  if (logPath_.empty() || log_ != nullptr) return true;
  log_ = std::fopen(logPath_.c_str(), "a");
  if (log_ == nullptr) {
    *error = "cannot open log " + logPath_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::int64_t DeviceModel::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_).count();
}

void DeviceModel::WriteLog(const std::string& line) {
  if (log_ == nullptr) return;
  std::fputs(line.c_str(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
}

void DeviceModel::Record(Request r, const std::vector<std::uint8_t>* reply,
                         const std::string& fault) {
  // Wall-clock time too, so a log can be lined up with another program's (the host's).
  const auto epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  Json line = {{"t_ms", r.timeMs},
               {"epoch_ms", epochMs},
               {"n", requestCount_ + 1},
               {"name", r.name},
               {"payload", Hex(r.payload)}};
  if (reply != nullptr) line["reply"] = Hex(*reply);
  if (!fault.empty()) line["fault"] = fault;
  WriteLog(line.dump());
  ++requestCount_;
  if (keepRequests_) requests_.push_back(std::move(r));
  requestsChanged_.NotifyAll();
}

// The reader keeps a half-read frame between calls, so bytes may arrive split anywhere. True means
// a fault unplugs the device now; the bytes after that frame are dropped.
bool DeviceModel::Receive(std::span<const std::uint8_t> bytes, FrameReader* reader,
                          std::deque<PendingReply>* pending) {
  for (std::uint8_t b : bytes) {
    FrameReader::Result r = reader->Feed(b);
    if (r == FrameReader::Result::kNone) continue;
    if (OnFrame(r, reader->Body(), pending)) return true;
  }
  return false;
}

bool DeviceModel::OnFrame(FrameReader::Result result, std::span<const std::uint8_t> body,
                          std::deque<PendingReply>* pending) {
  sync::MutexLock lock(mu_);
  Request req{NowMs(), {}, {}};
  if (result == FrameReader::Result::kBad) {
    req.payload.assign(body.begin(), body.end());
    req.name = "bad-frame";
    Record(std::move(req), nullptr, "");
    return false;
  }
  std::span<const std::uint8_t> payload = body.empty() ? body : body.first(body.size() - 1);
  req.payload.assign(payload.begin(), payload.end());
  Outcome o = boot_.Handle(payload, faults_);
  req.name = o.name;
  ++requestsSinceFaults_;
  if (o.isBlock) ++blocksSinceFaults_;
  const bool unplug =
      (faults_.unplugAfterRequestN > 0 && requestsSinceFaults_ == faults_.unplugAfterRequestN) ||
      (o.isBlock && faults_.unplugAfterBlocks > 0 &&
       blocksSinceFaults_ == faults_.unplugAfterBlocks);
  // A restart forgets what it was about to send.
  if (o.isReset) pending->clear();

  const std::vector<std::uint8_t>* logged = nullptr;
  std::string fault;
  if (unplug) {
    fault = "unplug";
  } else if (o.reply) {
    const int k = ++repliesSinceFaults_;
    logged = &*o.reply;
    if (faults_.neverReply || (faults_.silentAfterReplyN > 0 && k > faults_.silentAfterReplyN)) {
      fault = "never-reply";
    } else if (faults_.dropReplyN == k) {
      fault = "drop";
    } else {
      unsigned delayMs = faults_.replyDelayMs;
      const bool late = faults_.answerLate || faults_.lateReplyN == k;
      if (late) delayMs = std::max(delayMs, kLateMs);
      const bool corrupt = faults_.corruptReplyN == k;
      if (late) fault = "late";
      if (corrupt) fault += late ? ",corrupt" : "corrupt";
      PendingReply r{Clock::now() + std::chrono::milliseconds(delayMs), {}};
      // A bootloader answers in order: a late reply holds back the ones after it.
      if (!pending->empty()) r.due = std::max(r.due, pending->back().due);
      if (faults_.garbageBeforeFrames) r.bytes.assign(std::begin(kGarbage), std::end(kGarbage));
      auto frame = EncodeFrame(*o.reply, corrupt ? 1 : 0);
      r.bytes.insert(r.bytes.end(), frame.begin(), frame.end());
      pending->push_back(std::move(r));
    }
  }
  Record(std::move(req), logged, fault);
  return unplug;
}

std::vector<std::uint8_t> DeviceModel::OversizedPrefix() {
  sync::MutexLock lock(mu_);
  if (!faults_.oversizedFrame || oversizedSent_) return {};
  oversizedSent_ = true;
  // A body far longer than the loader's store, whose sum is otherwise good.
  std::vector<std::uint8_t> body(259, 0x11);
  return EncodeFrame(body);
}

Faults DeviceModel::CurrentFaults() const {
  sync::MutexLock lock(mu_);
  return faults_;
}

void DeviceModel::SetFaults(const Faults& faults) {
  sync::MutexLock lock(mu_);
  faults_ = faults;
  repliesSinceFaults_ = 0;
  requestsSinceFaults_ = 0;
  blocksSinceFaults_ = 0;
  oversizedSent_ = false;
}

void DeviceModel::SetStamp(std::uint8_t major, std::uint8_t minor) {
  sync::MutexLock lock(mu_);
  boot_.SetStamp(major, minor);
}

std::vector<std::uint8_t> DeviceModel::Memory() const {
  sync::MutexLock lock(mu_);
  return boot_.Memory();
}

std::pair<std::uint8_t, std::uint8_t> DeviceModel::Stamp() const {
  sync::MutexLock lock(mu_);
  return boot_.Stamp();
}

int DeviceModel::ResetCount() const {
  sync::MutexLock lock(mu_);
  return boot_.ResetCount();
}

std::vector<Request> DeviceModel::Requests() const {
  sync::MutexLock lock(mu_);
  return requests_;
}

std::size_t DeviceModel::RequestCount() const {
  sync::MutexLock lock(mu_);
  return requestCount_;
}

bool DeviceModel::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  const auto deadline = Clock::now() + bound;
  sync::MutexLock lock(mu_);
  while (requestCount_ < n && requestsChanged_.WaitUntil(mu_, deadline)) {
  }
  return requestCount_ >= n;
}

std::string DeviceModel::SummaryJson(std::size_t from, std::size_t to) const {
  to = std::min(to, kMemorySize);
  from = std::min(from, to);
  sync::MutexLock lock(mu_);
  const auto& mem = boot_.Memory();
  auto [major, minor] = boot_.Stamp();
  const Json summary = {{"summary", true},
                        {"sha256", Sha256Hex(std::span(mem).subspan(from, to - from))},
                        {"from", from},
                        {"to", to},
                        {"stamp", std::to_string(major) + "." + std::to_string(minor)},
                        {"resets", boot_.ResetCount()},
                        {"requests", requestCount_}};
  return summary.dump();
}

std::string DeviceModel::LogSummary(std::size_t from, std::size_t to) {
  std::string line = SummaryJson(from, to);
  sync::MutexLock lock(mu_);
  WriteLog(line);
  return line;
}

}  // namespace qel::sim
