// Lines for the user about why the loader cannot do its work: no permission to open the chip,
// the chip held by another program, the serial driver not let go, no display. Each goes to
// standard error as "qel-loader: <line>". A program that a desktop menu starts has nobody
// reading its standard error, so it calls UseJournal() once: from then on, when standard
// error is not a terminal, each line also goes to the systemd journal under the identifier
// "qel-loader" (journalctl -t qel-loader), and to standard error only where that is not the
// journal already, or when the journal cannot be reached.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace qel::diag {

inline constexpr const char* kIdentifier = "qel-loader";

void UseJournal();

// Thread-safe; one line, without its newline.
void Say(std::string_view line);

// The trace for a bug report: the environment variable QEL_TRACE names a file. StartTrace
// makes it with a header (program and version, operating system, driver and its version,
// local time with its zone); the link and the window then append their trace lines to it,
// each with its local wall-clock time. An environment variable, because the window program
// takes no command line.
inline constexpr const char* kTraceVariable = "QEL_TRACE";

// QEL_TRACE's value; empty when it is not set.
std::string TracePath();
// Opens the file that the environment variable `variable` (QEL_TRACE, or a developer's trace
// of its own) names, with `mode` ("a", "w"); nullptr without it or when it cannot be opened
// (errno says why). On Windows the name is read and opened as UTF-16, so any path works.
std::FILE* OpenTraceFile(const char* variable, const char* mode);
// False, and says why, when the file cannot be made; true without QEL_TRACE.
bool StartTrace(std::string_view program, std::string_view version, std::string_view driver);
// `t` in the local zone, as localtime_r (or the Windows runtime's localtime_s) reads it.
std::tm LocalTime(std::time_t t);
// The local zone's offset from UTC at `t`, in minutes (east positive): the same on every
// runtime, whatever its strftime's %z gives.
int UtcOffsetMinutes(std::time_t t);
// Local time now, "2027-01-02 10:15:03.123456 +0000".
std::string WallClock();

}  // namespace qel::diag
