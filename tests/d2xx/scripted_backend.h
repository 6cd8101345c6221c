// An in-memory backend for the driver front's tests: devices the test plugs in and out, ports
// whose bytes, departures and write results the test scripts, and a record of what the front
// asked of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx/backend.h"
#include "sync/thread_annotations.h"

namespace qel::d2xx::testing {

// One scripted device: what it sends, whether it is there, what was written to it.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }

  // Bytes arrive as one delivery (a fill hands them up together).
  void Send(std::vector<std::uint8_t> bytes) {
    sync::MutexLock lock(mu_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    cv_.NotifyAll();
  }
  void Unplug() {
    sync::MutexLock lock(mu_);
    gone_ = true;
    cv_.NotifyAll();
  }
  // The next writes write only this many bytes each (and so fail), until reset with -1.
  void LimitWrites(int n) {
    sync::MutexLock lock(mu_);
    writeLimit_ = n;
  }
  std::vector<std::uint8_t> Written() {
    sync::MutexLock lock(mu_);
    return written_;
  }
  int Fills() {
    sync::MutexLock lock(mu_);
    return fills_;
  }
  int Purges() {
    sync::MutexLock lock(mu_);
    return purges_;
  }
  int Interrupts() {
    sync::MutexLock lock(mu_);
    return interrupts_;
  }
  std::atomic<bool> held{false};  // another program has it: opens fail; a close frees it

 private:
  friend class ScriptedPort;
  std::string description_;
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::vector<std::uint8_t> pending_ QEL_GUARDED_BY(mu_);
  std::vector<std::uint8_t> written_ QEL_GUARDED_BY(mu_);
  bool gone_ QEL_GUARDED_BY(mu_) = false;
  bool interrupted_ QEL_GUARDED_BY(mu_) = false;
  int writeLimit_ QEL_GUARDED_BY(mu_) = -1;
  int fills_ QEL_GUARDED_BY(mu_) = 0;
  int purges_ QEL_GUARDED_BY(mu_) = 0;
  int interrupts_ QEL_GUARDED_BY(mu_) = 0;
};

class ScriptedPort final : public Port {
 public:
  explicit ScriptedPort(std::shared_ptr<ScriptedDevice> dev) : dev_(std::move(dev)) {}
  ~ScriptedPort() override { dev_->held = false; }
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  FT_STATUS Fill(std::vector<std::uint8_t>* out, DWORD ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    sync::MutexLock lock(dev_->mu_);
    ++dev_->fills_;
    while (dev_->pending_.empty() && !dev_->gone_ && !dev_->interrupted_ &&
           dev_->cv_.WaitUntil(dev_->mu_, deadline)) {
    }
    dev_->interrupted_ = false;
    out->insert(out->end(), dev_->pending_.begin(), dev_->pending_.end());
    dev_->pending_.clear();
    return dev_->gone_ ? FT_IO_ERROR : FT_OK;
  }
  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD, DWORD* written) override {
    sync::MutexLock lock(dev_->mu_);
    if (dev_->gone_) return FT_IO_ERROR;
    DWORD k = dev_->writeLimit_ < 0 ? n : std::min<DWORD>(n, static_cast<DWORD>(dev_->writeLimit_));
    dev_->written_.insert(dev_->written_.end(), buf, buf + k);
    *written = k;
    return k == n ? FT_OK : FT_IO_ERROR;
  }
  FT_STATUS Purge() override {
    sync::MutexLock lock(dev_->mu_);
    ++dev_->purges_;
    dev_->pending_.clear();
    return dev_->gone_ ? FT_IO_ERROR : FT_OK;
  }
  void Interrupt() override {
    sync::MutexLock lock(dev_->mu_);
    ++dev_->interrupts_;
    dev_->interrupted_ = true;
    dev_->cv_.NotifyAll();
  }

 private:
  std::shared_ptr<ScriptedDevice> dev_;
};

class ScriptedBackend final : public Backend {
 public:
  void Plug(std::shared_ptr<ScriptedDevice> dev) {
    {
      sync::MutexLock lock(mu_);
      devices_.push_back(std::move(dev));
    }
    NotifyDeviceChange();
  }
  void RemoveAll() {
    sync::MutexLock lock(mu_);
    devices_.clear();
  }

  DWORD Count() override {
    sync::MutexLock lock(mu_);
    return static_cast<DWORD>(devices_.size());
  }
  FT_STATUS Open(std::string_view description, std::string_view serial,
                 std::unique_ptr<Port>* port) override {
    sync::MutexLock lock(mu_);
    FT_STATUS result = FT_DEVICE_NOT_FOUND;
    for (auto& dev : devices_) {
      if (dev->description() != description || !serial.empty()) continue;
      if (dev->held.exchange(true)) {
        result = FT_DEVICE_NOT_OPENED;
        continue;
      }
      *port = std::make_unique<ScriptedPort>(dev);
      return FT_OK;
    }
    return result;
  }
  // Scripted devices have no serial and no location.
  std::vector<DeviceInfo> List() override {
    sync::MutexLock lock(mu_);
    std::vector<DeviceInfo> found;
    for (auto& dev : devices_) {
      DeviceInfo d;
      d.description = dev->description();
      d.state = dev->held ? DeviceInfo::State::Held : DeviceInfo::State::Free;
      found.push_back(std::move(d));
    }
    return found;
  }
  bool WatchChanges() override { return true; }

 private:
  sync::Mutex mu_;
  std::vector<std::shared_ptr<ScriptedDevice>> devices_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::d2xx::testing
