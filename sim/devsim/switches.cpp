/*
 * Turns command-line switches into a DeviceSwitches value, one switch per call. ParseDeviceSwitch
 * looks up the word at *i in two tables, one for plain flags and one for switches with a value,
 * and the matching entry stores straight into the caller's options, faults or hash range. Entries
 * with a value may write their field before they judge it, so after kBad the output can hold a
 * refused value and the caller should stop there.
 */
#include "sim/switches.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

namespace qel::sim {
namespace {

// The target type sets the range: with std::uint8_t, "256" fails as too large and "-1" because an
// unsigned type takes no minus sign. The whole text must be used up, so "12x" fails too, though
// *out then already holds 12.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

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

const char* const kDeviceSwitchUsage =
    R"(  --description TEXT         device description (default "QEL USB Interface")
  --serial TEXT              serial number
  --version MAJOR.MINOR      version stamp at start (default 1.7)
  --log FILE                 append one JSON line per frame received, and the summary
  --hash-range FROM:TO       memory range of the summary's SHA-256 (default 0:16640)
)";

const char* const kFaultSwitchUsage =
    R"(Faults ("n-th" counts from 1):
  --never-reply              answer nothing
  --write-reply-byte N       first byte of the block-write reply (default 2)
  --corrupt-reply N          the n-th reply fails its frame check
  --reply-delay-ms N         delay every reply by N ms
  --drop-reply N             do not send the n-th reply
  --silent-after-reply N     send nothing after the n-th reply
  --late                     every reply 1100 ms late
  --late-reply N             only the n-th reply 1100 ms late
  --unplug-after-blocks N    unplug on receiving the n-th block write
  --unplug-after-request N   unplug on receiving the n-th request
  --replug-after-ms N        after such an unplug, plug in again after N ms
  --garbage                  junk bytes before every reply frame
  --oversized                a 260-byte body before the first reply
  --wrong-check              the check read answers a wrong value
  --busy                     held by another program: every open gets BUSY
  --reply-to-opening         answer the opening request with its echo
)";

// On kTaken *i stands on the last word used, so a caller's own ++i reaches the next switch. On
// kUnknown and kBad *error is set.
SwitchResult ParseDeviceSwitch(int argc, char** argv, int* i, DeviceSwitches* out,
                               std::string* error) {
  Options& opt = out->options;
  Faults& f = opt.faults;
  using Flag = std::function<void()>;
  using Valued = std::function<bool(std::string_view)>;
  // The inner lambda copies the pointer because it outlives this call's parameter. Zero is
  // refused, since the model treats a count of 0 as no fault.
  auto positive = [](int* field) {
    return [field](std::string_view v) { return ParseNumber(v, field) && *field >= 1; };
  };
  // Both tables are rebuilt on each call, as their entries capture references to this caller's
  // output.
  const std::map<std::string_view, Flag> flags = {
      {"--never-reply", [&] { f.neverReply = true; }},
      {"--late", [&] { f.answerLate = true; }},
      {"--garbage", [&] { f.garbageBeforeFrames = true; }},
      {"--oversized", [&] { f.oversizedFrame = true; }},
      {"--wrong-check", [&] { f.wrongCheck = true; }},
      {"--busy", [&] { f.busy = true; }},
      {"--reply-to-opening", [&] { f.replyToOpening = true; }},
  };
  const std::map<std::string_view, Valued> valued = {
      {"--description",
       [&](std::string_view v) {
         opt.description = v;
         // A slash is refused because the description becomes part of the socket's file name.
         return !v.empty() && v.find('/') == std::string_view::npos;
       }},
      {"--serial",
       [&](std::string_view v) {
         opt.serial = v;
         return v.find('/') == std::string_view::npos;
       }},
      {"--version", [&](std::string_view v) { return ParseVersion(v, &opt.major, &opt.minor); }},
      {"--log",
       [&](std::string_view v) {
         opt.logPath = v;
         return !v.empty();
       }},
      {"--hash-range",
       [&](std::string_view v) { return ParseRange(v, &out->hashFrom, &out->hashTo); }},
      {"--write-reply-byte",
       [&](std::string_view v) {
         // Zero is a legal byte here, so positive() does not fit and the range is spelled out.
         return ParseNumber(v, &f.writeReplyFirstByte) && f.writeReplyFirstByte >= 0 &&
                f.writeReplyFirstByte <= 255;
       }},
      {"--corrupt-reply", positive(&f.corruptReplyN)},
      {"--reply-delay-ms", [&](std::string_view v) { return ParseNumber(v, &f.replyDelayMs); }},
      {"--drop-reply", positive(&f.dropReplyN)},
      {"--silent-after-reply", positive(&f.silentAfterReplyN)},
      {"--late-reply", positive(&f.lateReplyN)},
      {"--unplug-after-blocks", positive(&f.unplugAfterBlocks)},
      {"--unplug-after-request", positive(&f.unplugAfterRequestN)},
      {"--replug-after-ms",
       [&](std::string_view v) {
         return ParseNumber(v, &f.replugAfterMs) && f.replugAfterMs >= 0;
       }},
  };

  std::string_view arg = argv[*i];
  if (auto it = flags.find(arg); it != flags.end()) {
    it->second();
    return SwitchResult::kTaken;
  }
  auto it = valued.find(arg);
  if (it == valued.end()) {
    *error = "unknown option " + std::string(arg) + " (see --help)";
    return SwitchResult::kUnknown;
  }
  if (*i + 1 >= argc) {
    *error = std::string(arg) + " needs a value";
    return SwitchResult::kBad;
  }
  // arg still views the switch's own word after *i moves on, so the message below can name both.
  ++*i;
  if (!it->second(argv[*i])) {
    *error = "bad value for " + std::string(arg) + ": " + argv[*i];
    return SwitchResult::kBad;
  }
  return SwitchResult::kTaken;
}

}  // namespace qel::sim
