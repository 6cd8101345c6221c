/*
 * Gives the user a line on standard error or in the journal, and starts the trace file. Say picks
 * the destination from the flag UseJournal sets and from what standard error is connected to.
 * StartTrace opens the file named by the environment, writes a header built from the system and
 * clock helpers, and reports failures through Say. Times come from one clock reading, with the
 * zone offset computed from its local and UTC forms.
 */
#include "diag/diag.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#if QEL_DIAG_JOURNAL
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#endif

namespace qel::diag {
namespace {

// Atomic because Say may read it on one thread while UseJournal sets it on another. Nothing sets
// it back to false.
std::atomic<bool> useJournal{false};

void ToStderr(std::string_view line) {
  // The precision bounds the read, since a string_view need not end in a zero byte. One call
  // writes the whole line, so lines from several threads do not mix.
  std::fprintf(stderr, "%s: %.*s\n", kIdentifier, static_cast<int>(line.size()), line.data());
}

#if QEL_DIAG_JOURNAL
// A service's or a desktop session's standard error may be a stream into the journal
// already; systemd says which one in JOURNAL_STREAM ("device:inode").
bool StderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  struct stat st {};
  // The variable is inherited even by a program whose standard error was redirected since, so its
  // presence proves nothing; the device and inode must match the open descriptor.
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}
#endif

std::string OperatingSystem() {
#ifdef _WIN32
  // RtlGetVersion tells the real version; GetVersionEx is capped by the manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  // RtlGetVersion returns 0 on success. Otherwise the name goes out without numbers.
  if (fn == nullptr || fn(&v) != 0) return "Windows";
  return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
         " build " + std::to_string(v.dwBuildNumber);
#else
  std::string name;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". The value may be quoted, and one surrounding pair is
    // removed below: "Foo 1" in quotes becomes Foo 1.
    name = line.substr(12);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
  }
  struct utsname u {};
  if (uname(&u) == 0) {
    name += (name.empty() ? "" : "; ") + std::string(u.sysname) + " " + u.release + " " + u.machine;
  }
  return name.empty() ? "unknown" : name;
#endif
}

}  // namespace

std::string TracePath() {
  const char* path = std::getenv(kTraceVariable);
  return path ? path : "";
}

std::FILE* OpenTraceFile(const char* variable, const char* mode) {
#ifdef _WIN32
  const std::wstring name(variable, variable + std::strlen(variable));
  const wchar_t* path = _wgetenv(name.c_str());
  if (path == nullptr || *path == L'\0') return nullptr;
  const std::wstring wide(mode, mode + std::strlen(mode));
  // The added "b" turns off the runtime's newline translation, so "\n" is written as one byte.
  return _wfopen(path, (wide + L"b").c_str());
#else
  const char* path = std::getenv(variable);
  return path == nullptr || *path == '\0' ? nullptr : std::fopen(path, mode);
#endif
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  // The Windows function takes the result first, the reverse of localtime_r.
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

int UtcOffsetMinutes(std::time_t t) {
  const std::tm local = LocalTime(t);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  // From the two readings (the Windows runtime's %z is the zone's name, not its offset).
  int days = local.tm_yday - utc.tm_yday;
  // The day of the year restarts at New Year, so across it only the direction counts. With UTC at
  // 31 December 23:30 and local time at 1 January 00:30, days is 1 and the result is 1440 - 1380 +
  // 0 = 60.
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  return days * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
}

std::string WallClock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  const std::tm local = LocalTime(t);
  const int offsetMin = UtcOffsetMinutes(t);
  // The sign is printed separately because division drops it for offsets under an hour: -30 / 60
  // is 0. An offset of -210 prints as "-0330".
  const int absMin = offsetMin < 0 ? -offsetMin : offsetMin;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06lld %c%02d%02d", date, static_cast<long long>(us),
                offsetMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
  return out;
}

bool StartTrace(std::string_view program, std::string_view version, std::string_view driver) {
  const std::string path = TracePath();
  if (path.empty()) return true;
  // "w" empties an existing file, so this must run before anything appends trace lines.
  std::FILE* f = OpenTraceFile(kTraceVariable, "w");
  if (f == nullptr) {
    Say("trace " + path + ": " + std::strerror(errno));
    return false;
  }
  const std::time_t t = std::time(nullptr);
  const std::tm local = LocalTime(t);
  char zone[64];
  std::strftime(zone, sizeof zone, "%Z", &local);
  std::fprintf(f,
               "# %.*s %.*s trace\n"
               "# system: %s\n"
               "# driver: %.*s\n"
               "# started: %s (%s)\n"
               "# each line: local time, then the link's event or the window's change\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(version.size()),
               version.data(), OperatingSystem().c_str(), static_cast<int>(driver.size()),
               driver.data(), WallClock().c_str(), zone);
  // The header may still be buffered until here, so a full disk can first show up as a failed
  // close.
  const bool ok = std::fclose(f) == 0;
  if (!ok) Say("trace " + path + ": " + std::strerror(errno));
  return ok;
}

void UseJournal() {
  useJournal = true;
}

// With the journal on and no terminal, a line that reached the journal is repeated on standard
// error only if that leads elsewhere, such as to a file. In the other cases it goes to standard
// error alone.
void Say(std::string_view line) {
#if QEL_DIAG_JOURNAL
  if (useJournal && !isatty(STDERR_FILENO)) {
    // The copy supplies the terminating zero that "%s" needs and a string_view may lack.
    const std::string text(line);
    const bool sent = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", LOG_WARNING,
                                      "SYSLOG_IDENTIFIER=%s", kIdentifier, nullptr) >= 0;
    // Nothing is lost when the journal is not there, and nothing said twice into it.
    if (!sent || !StderrIsTheJournal()) ToStderr(line);
    return;
  }
#endif
  ToStderr(line);
}

}  // namespace qel::diag
