#include "control_recorder.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace qel::sim {
namespace {

// In the order the lines have always had, so a reader by eye finds the time first.
using Json = nlohmann::ordered_json;

}  // namespace

ControlRecorder::~ControlRecorder() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ControlRecorder::OpenFile(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    *error = "cannot open control log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void ControlRecorder::Control(std::int64_t timeMs, const chip::SetupPacket& s) {
  ControlRecord r{timeMs,   s.bmRequestType, s.bRequest,           s.wValue,
                  s.wIndex, s.wLength,       chip::ControlName(s), chip::IsLineSetting(s)};
  Write(Json{{"t_ms", r.timeMs},
             {"bmRequestType", r.bmRequestType},
             {"bRequest", r.bRequest},
             {"wValue", r.wValue},
             {"wIndex", r.wIndex},
             {"wLength", r.wLength},
             {"name", r.name},
             {"line_setting", r.lineSetting}}
            .dump());
  if (keep_) records_.push_back(std::move(r));
}

void ControlRecorder::Event(std::int64_t timeMs, const std::string& name,
                            const std::string& detail) {
  ControlRecord r;
  r.timeMs = timeMs;
  r.name = name;
  Json line = {{"t_ms", r.timeMs}, {"event", name}};
  if (!detail.empty()) line["driver"] = detail;
  Write(line.dump());
  if (keep_) records_.push_back(std::move(r));
}

void ControlRecorder::Write(const std::string& line) {
  if (file_ == nullptr) return;
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace qel::sim
