#include "host_log.h"

#include <chrono>

namespace qel::hostsim {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

HostLog::~HostLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool HostLog::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "ab");
  return file_ != nullptr;
}

void HostLog::Line(const std::string& fields) {
  if (file_ == nullptr) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::fprintf(file_, "{\"t_ms\":%lld,%s}\n", static_cast<long long>(ms), fields.c_str());
  std::fflush(file_);
}

void HostLog::Event(std::string_view name, const std::string& rest) {
  Line("\"event\":\"" + std::string(name) + "\"" + (rest.empty() ? "" : ",") + rest);
}

void HostLog::Request(const std::optional<std::string>& from, const std::string& wParam,
                      std::int64_t lParam) {
  Line("\"msg\":\"WM_QEL_Request\"" + (from ? ",\"from\":" + JsonString(*from) : std::string()) +
       ",\"wParam\":" + JsonString(wParam) + ",\"lParam\":" + std::to_string(lParam));
}

void HostLog::CopyData(const std::string& from, const std::string& to, const std::string& wParam,
                       std::string_view text, std::uint64_t cbData, std::uint64_t dwData) {
  Line("\"msg\":\"WM_COPYDATA\",\"from\":" + JsonString(from) + ",\"to\":" + JsonString(to) +
       ",\"wParam\":" + JsonString(wParam) + ",\"text\":" + JsonString(text) +
       ",\"cbData\":" + std::to_string(cbData) + ",\"dwData\":" + std::to_string(dwData));
}

void HostLog::SentText(const std::string& to, std::string_view text, const std::string& extra) {
  Event("sent", "\"name\":\"WM_COPYDATA\",\"to\":" + JsonString(to) +
                    ",\"text\":" + JsonString(text) + extra);
}

void HostLog::Stall(int ms) {
  Event("stall", "\"ms\":" + std::to_string(ms));
}

}  // namespace qel::hostsim
