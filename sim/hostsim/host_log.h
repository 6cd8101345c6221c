// The host simulator's log, the same on both platforms: one JSON line per message received and
// per thing done, {"t_ms": wall-clock milliseconds, ...}, flushed at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qel::hostsim {

// s as a JSON string: quotes and backslashes escaped, every byte outside printable ASCII as
// \u00XX (so the log stays ASCII whatever a peer sent).
std::string JsonString(std::string_view s);

class HostLog {
 public:
  HostLog() = default;
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Appends to path; false when it cannot be opened. Without a log nothing is written.
  bool Open(const std::string& path);
  // fields: the members after "t_ms", already JSON.
  void Line(const std::string& fields);
  // {"event": name, rest...}
  void Event(std::string_view name, const std::string& rest = {});

  // What came in.
  void Request(const std::optional<std::string>& from, const std::string& wParam,
               std::int64_t lParam);
  void CopyData(const std::string& from, const std::string& to, const std::string& wParam,
                std::string_view text, std::uint64_t cbData, std::uint64_t dwData);
  // What went out: a text to the loader; extra: more members, already JSON.
  void SentText(const std::string& to, std::string_view text, const std::string& extra = {});
  void Stall(int ms);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace qel::hostsim
