#include "sim/switches.h"

#include <limits>
#include <string>
#include <string_view>

namespace qel::sim {
namespace {

// "1.7" gives 1 and 7. The split is at the first dot, so "1.2.3" fails because "2.3" is not a
// whole number, and "1." fails on its empty half.
bool ParseVersion(std::string_view text, std::uint8_t* major, std::uint8_t* minor) {
  auto dot = text.find('.');
  return dot != std::string_view::npos && ParseNumber(text.substr(0, dot), major) &&
         ParseNumber(text.substr(dot + 1), minor);
}

// "0:256" gives 0 and 256. The end is exclusive, so *to may equal kMemorySize, and equal ends are
// allowed and mean an empty range.
bool ParseRange(std::string_view text, std::size_t* from, std::size_t* to) {
  auto colon = text.find(':');
  return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), from) &&
         ParseNumber(text.substr(colon + 1), to) && *from <= *to && *to <= kMemorySize;
}

}  // namespace

// A switch whose value `parse` takes, or refuses with `what` it wants.
template <typename Parse>
void Valued(CLI::App& app, const char* name, const char* value, const char* what, const char* help,
            const char* group, Parse parse) {
  app.add_option_function<std::string>(
         name,
         [name, what, parse](const std::string& v) {
           if (!parse(std::string_view(v))) {
             throw CLI::ValidationError(name, std::string("wants ") + what + ", not \"" + v + "\"");
           }
         },
         help)
      ->type_name(value)
      ->group(group);
}

void AddDeviceSwitches(CLI::App& app, DeviceSwitches* out) {
  Options& opt = out->options;
  Faults& f = opt.faults;
  const char* device = "Device";
  Valued(app, "--description", "TEXT", "a text without '/'",
         "Device description (default \"QEL USB Interface\")", device, [&opt](std::string_view v) {
           opt.description = v;
           return !v.empty() && v.find('/') == std::string_view::npos;
         });
  Valued(app, "--serial", "TEXT", "a text without '/'", "Serial number", device,
         [&opt](std::string_view v) {
           opt.serial = v;
           return v.find('/') == std::string_view::npos;
         });
  Valued(app, "--stamp", "MAJOR.MINOR", "MAJOR.MINOR", "Version stamp at start (default 1.7)",
         device, [&opt](std::string_view v) { return ParseVersion(v, &opt.major, &opt.minor); });
  Valued(app, "--log", "FILE", "a file name",
         "Append one JSON line per frame received, and the summary", device,
         [&opt](std::string_view v) {
           opt.logPath = v;
           return !v.empty();
         });
  Valued(app, "--hash-range", "FROM:TO", "FROM:TO with FROM <= TO <= 65536",
         "Memory range of the summary's SHA-256 (default 0:16640)", device,
         [out](std::string_view v) { return ParseRange(v, &out->hashFrom, &out->hashTo); });

  // Faults; "n-th" counts from 1.
  const char* faults = "Faults (\"n-th\" counts from 1)";
  auto flag = [&app, faults](const char* name, bool* field, const char* help) {
    app.add_flag(name, *field, help)->group(faults);
  };
  auto nth = [&app, faults](const char* name, int* field, const char* help) {
    app.add_option(name, *field, help)
        ->type_name("N")
        ->check(Between(1, std::numeric_limits<int>::max()))
        ->group(faults);
  };
  flag("--never-reply", &f.neverReply, "Answer nothing");
  Valued(app, "--write-reply-byte", "N", "a number from 0 to 255",
         "First byte of the block-write reply (default 2)", faults, [&f](std::string_view v) {
           return ParseNumber(v, &f.writeReplyFirstByte) && f.writeReplyFirstByte >= 0 &&
                  f.writeReplyFirstByte <= 255;
         });
  nth("--corrupt-reply", &f.corruptReplyN, "The n-th reply fails its frame check");
  Valued(app, "--reply-delay-ms", "N", "a number of ms", "Delay every reply by N ms", faults,
         [&f](std::string_view v) { return ParseNumber(v, &f.replyDelayMs); });
  nth("--drop-reply", &f.dropReplyN, "Do not send the n-th reply");
  nth("--silent-after-reply", &f.silentAfterReplyN, "Send nothing after the n-th reply");
  flag("--late", &f.answerLate, "Every reply 1100 ms late");
  nth("--late-reply", &f.lateReplyN, "Only the n-th reply 1100 ms late");
  nth("--unplug-after-blocks", &f.unplugAfterBlocks, "Unplug on receiving the n-th block write");
  nth("--unplug-after-request", &f.unplugAfterRequestN, "Unplug on receiving the n-th request");
  Valued(app, "--replug-after-ms", "N", "a number of ms from 0",
         "After such an unplug, plug in again after N ms", faults, [&f](std::string_view v) {
           return ParseNumber(v, &f.replugAfterMs) && f.replugAfterMs >= 0;
         });
  flag("--garbage", &f.garbageBeforeFrames, "Junk bytes before every reply frame");
  flag("--oversized", &f.oversizedFrame, "A 260-byte body before the first reply");
  flag("--wrong-check", &f.wrongCheck, "The check read answers a wrong value");
  flag("--busy", &f.busy, "Held by another program: every open gets BUSY");
  flag("--reply-to-opening", &f.replyToOpening, "Answer the opening request with its echo");
}

}  // namespace qel::sim
