// The chip's control log: every control request that reached it and every usbfs event (claim,
// release, the serial driver's disconnect and connect, plug and unplug), in memory for the
// tests when asked, and as JSON lines in a file when asked. Not thread-safe: the chip's lock guards
// it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/chipsim.h"
#include "sim/ftdi_chip.h"

namespace qel::sim {

class ControlRecorder {
 public:
  // keepRecords: also in memory (Records), else only in the file.
  explicit ControlRecorder(bool keepRecords) : keep_(keepRecords) {}
  ~ControlRecorder();
  ControlRecorder(const ControlRecorder&) = delete;
  ControlRecorder& operator=(const ControlRecorder&) = delete;

  // Appends to the file at path from now on. False with the reason when it cannot be opened.
  bool OpenFile(const std::string& path, std::string* error);

  void Control(std::int64_t timeMs, const chip::SetupPacket& s);
  // detail: the driver an event concerns, or empty.
  void Event(std::int64_t timeMs, const std::string& name, const std::string& detail = "");

  const std::vector<ControlRecord>& Records() const { return records_; }

 private:
  void Write(const std::string& line);

  std::vector<ControlRecord> records_;
  const bool keep_;
  std::FILE* file_ = nullptr;
};

}  // namespace qel::sim
