#include "flash/output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "diag/diag.h"
#include "protocol/protocol.h"

namespace qel::flash {

namespace {

using Json = nlohmann::json;
using State = d2xx::DeviceInfo::State;

// Our texts and the device's are UTF-8; anything else a device name carries is replaced,
// never thrown on.
std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

std::string Where(const d2xx::DeviceInfo& d) {
  return d.serial.empty() ? d.location : d.serial + " (" + d.location + ")";
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::Free:
      return "free";
    case State::Held:
      return "held";
    case State::NoPermission:
      return "no permission";
    case State::NotAnswering:
      break;
  }
  return "not answering";
}

std::vector<d2xx::DeviceInfo> OurDevices(const std::vector<d2xx::DeviceInfo>& all) {
  std::vector<d2xx::DeviceInfo> ours;
  std::copy_if(all.begin(), all.end(), std::back_inserter(ours), [](const d2xx::DeviceInfo& d) {
    return d.description == protocol::kDeviceDescription;
  });
  return ours;
}

std::string WhyNoDevice(const std::vector<d2xx::DeviceInfo>& ours, std::string_view serial) {
  std::vector<const d2xx::DeviceInfo*> matching;
  for (const auto& d : ours) {
    if (serial.empty() || d.serial == serial) matching.push_back(&d);
  }
  if (matching.empty()) {
    return serial.empty() ? "no " + std::string(protocol::kDeviceDescription) + " is attached"
                          : "no device with serial " + std::string(serial) + " is attached";
  }
  std::string why;
  for (const auto* d : matching) {
    std::string one;
    switch (d->state) {
      case State::Held:
        one = "device " + Where(*d) + " is busy: held by " +
              (d->detail.empty() ? std::string("another program") : d->detail);
        break;
      case State::NoPermission:
        one = "no permission to open device " + Where(*d) + ": " + d->detail;
        break;
      case State::NotAnswering:
        one = "device " + Where(*d) + " does not answer its open";
        break;
      case State::Free:
        break;
    }
    if (one.empty()) continue;
    if (!why.empty()) why += "; ";
    why += one;
  }
  return why;
}

std::string TimeWithZone(std::time_t seconds, int milliseconds) {
  const std::tm local = diag::LocalTime(seconds);
  const int offset = diag::UtcOffsetMinutes(seconds);
  const int minutes = offset < 0 ? -offset : offset;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%c%02d:%02d", date, milliseconds, offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return out;
}

std::string RecordJson(const RunRecord& r, std::optional<std::string> time) {
  Json j = Json::object();
  if (time) {
    j["time"] = *time;  // a log line
  } else {
    j["event"] = "result";
  }
  j["serial"] = r.serial;
  j["command"] = r.command;
  j["old_version"] = r.outcome.oldVersion;
  j["new_version"] = r.outcome.newVersion;
  j["result"] = std::string(ResultName(r.outcome.result));
  j["interrupted"] = r.outcome.interrupted;
  j["exit"] = r.exit;
  j["seconds"] = std::round(r.outcome.seconds * 1000) / 1000;
  if (!r.outcome.detail.empty()) j["detail"] = r.outcome.detail;
  return Dump(j);
}

Printer::Printer(bool json, bool terminal, std::FILE* out, std::FILE* err)
    : json_(json), terminal_(terminal), out_(out), err_(err) {}

Printer::~Printer() {
  EndProgressLine();
}

void Printer::EndProgressLine() {
  if (!progressLineOpen_) return;
  std::fputc('\n', err_);
  std::fflush(err_);
  progressLineOpen_ = false;
}

void Printer::Status(std::string_view text) {
  EndProgressLine();
  if (json_) JsonLine(Dump({{"event", "status"}, {"text", text}}));
  Line(err_, text);
}

void Printer::Box(std::string_view text, bool waited) {
  EndProgressLine();
  if (json_) JsonLine(Dump({{"event", "box"}, {"text", text}}));
  Line(err_, waited ? std::string(text) : std::string(text) + " (the window is closing)");
}

void Printer::Ready(std::string_view current, std::string_view image) {
  if (json_) {
    JsonLine(Dump({{"event", "ready"}, {"current_version", current}, {"image_version", image}}));
    return;
  }
  Answer("current version: " + std::string(current));
  Answer("image version:   " + std::string(image));
}

void Printer::Progress(int done, int blocks, double seconds) {
  const int percent = blocks > 0 ? done * 100 / blocks : 100;
  if (json_) {
    JsonLine(Dump({{"event", "progress"},
                   {"block", done},
                   {"blocks", blocks},
                   {"percent", percent},
                   {"seconds", std::round(seconds * 1000) / 1000}}));
    return;
  }
  if (terminal_) {
    constexpr int kWidth = 30;
    const int filled = blocks > 0 ? done * kWidth / blocks : kWidth;
    std::fprintf(err_, "\r[%s%s] %d/%d blocks %3d%% %s", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, blocks, percent,
                 Seconds(seconds).c_str());
    std::fflush(err_);
    progressLineOpen_ = true;
    if (done >= blocks) EndProgressLine();
    return;
  }
  const std::optional<int> step = tenths_.Reached(percent);
  if (!step) return;
  std::fprintf(err_, "%d%% (%d/%d blocks, %s)\n", *step, done, blocks, Seconds(seconds).c_str());
  std::fflush(err_);
}

void Printer::Note(std::string_view text) {
  EndProgressLine();
  Line(err_, "qel-flash: " + std::string(text));
}

void Printer::Answer(std::string_view text) {
  EndProgressLine();
  Line(json_ ? err_ : out_, text);
}

void Printer::JsonLine(const std::string& object) {
  if (json_) Line(out_, object);
}

void Printer::Result(const RunRecord& r) {
  EndProgressLine();
  if (json_) {
    JsonLine(RecordJson(r));
    return;
  }
  const Outcome& o = r.outcome;
  std::string text;
  switch (o.result) {
    case Result::Loaded:
      text = "loaded: " + (o.oldVersion.empty() ? std::string("?") : o.oldVersion) + " -> " +
             o.newVersion + " in " + Seconds(o.seconds);
      break;
    case Result::Shown:
      text = "done in " + Seconds(o.seconds);
      break;
    default:
      text = "failed: " + std::string(ResultName(o.result)) +
             (o.detail.empty() ? std::string() : " (" + o.detail + ")") + " after " +
             Seconds(o.seconds);
      break;
  }
  if (o.interrupted) text += "; interrupted";
  Answer(text + " [exit " + std::to_string(r.exit) + "]");
}

void Printer::List(const std::vector<d2xx::DeviceInfo>& devices) {
  if (json_) {
    for (const auto& d : devices) {
      nlohmann::json j = {{"event", "device"},
                          {"serial", d.serial},
                          {"location", d.location},
                          {"state", std::string(StateName(d.state))}};
      if (!d.detail.empty()) j[d.state == State::Held ? "holder" : "hint"] = d.detail;
      JsonLine(Dump(j));
    }
    JsonLine(Dump({{"event", "result"},
                   {"command", "list"},
                   {"devices", devices.size()},
                   {"exit", devices.empty() ? kExitNoDevice : kExitOk}}));
    return;
  }
  if (devices.empty()) {
    Line(err_, "no " + std::string(protocol::kDeviceDescription) + " is attached");
    return;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-16s %-32s %s", "SERIAL", "WHERE", "STATE");
  Answer(line);
  for (const auto& d : devices) {
    std::string state(StateName(d.state));
    if (!d.detail.empty()) {
      state += d.state == State::Held ? " by " + d.detail : ": " + d.detail;
    }
    std::snprintf(line, sizeof line, "%-16s %-32s %s", d.serial.empty() ? "-" : d.serial.c_str(),
                  d.location.c_str(), state.c_str());
    Answer(line);
  }
}

std::optional<LogFile> LogFile::Open(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    *error = "cannot write the log " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // A line fits the buffer, so each goes out in one write at the end of the file.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  return LogFile(f);
}

LogFile::LogFile(LogFile&& other) noexcept : f_(std::exchange(other.f_, nullptr)) {}

LogFile::~LogFile() {
  if (f_ != nullptr) std::fclose(f_);
}

bool LogFile::Append(const RunRecord& r) {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string line =
      RecordJson(r, TimeWithZone(std::chrono::system_clock::to_time_t(now), static_cast<int>(ms))) +
      "\n";
  return std::fwrite(line.data(), 1, line.size(), f_) == line.size() && std::fflush(f_) == 0;
}

}  // namespace qel::flash
