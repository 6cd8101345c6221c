/*
 * Writes a link's events as text lines to an append-mode file chosen once, in the constructor.
 * Open, Close, Written and RxDone all end in Line, which stamps and flushes; received bytes
 * instead gather in rx_ and rxCount_ through RxByte, until RxDone writes them as one line and
 * empties both. With no file open, these calls return without doing anything.
 */
#include "link_trace.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"

namespace qel::link {

namespace {

void AppendHex(std::string& out, std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The space goes before a byte, not after it: 0x0A then 0xF3 gives "0A F3", with no blank at the
  // end.
  if (!out.empty()) out.push_back(' ');
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0F]);
}

}  // namespace

LinkTrace::LinkTrace() {
  constexpr const char* kOwnVariable = "QEL_LINK_TRACE";
  const char* own = std::getenv(kOwnVariable);
  std::string path = own ? own : "";  // for the message only: the file is opened by its name
  // A variable set to nothing counts as unset.
  if (path.empty()) {
    path = diag::TracePath();
    if (path.empty()) return;
    wallClock_ = true;
    file_ = diag::OpenTraceFile(diag::kTraceVariable, "a");
  } else {
    file_ = diag::OpenTraceFile(kOwnVariable, "a");
  }
  if (file_ == nullptr) diag::Say("link trace " + path + ": " + std::strerror(errno));
}

LinkTrace::~LinkTrace() {
  if (file_) std::fclose(file_);
}

// Callers check file_ first, as nothing here does. A view need not end in a null byte, hence the
// explicit lengths.
void LinkTrace::Line(std::string_view event, std::string_view detail) {
  if (wallClock_) {
    std::fprintf(file_, "%s link %.*s %.*s\n", diag::WallClock().c_str(),
                 static_cast<int>(event.size()), event.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::fflush(file_);
    return;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::fprintf(file_, "%lld %.*s %.*s\n", static_cast<long long>(us),
               static_cast<int>(event.size()), event.data(), static_cast<int>(detail.size()),
               detail.data());
  // One line at a time: the trace must survive the process ending at any moment.
  std::fflush(file_);
}

void LinkTrace::Open(std::string_view description) {
  if (file_) Line("open", description);
}

void LinkTrace::Close(std::string_view reason) {
  if (file_) Line("close", reason);
}

void LinkTrace::Written(std::span<const std::uint8_t> frame) {
  if (!file_) return;
  std::string hex;
  hex.reserve(frame.size() * 3);
  for (const std::uint8_t b : frame) AppendHex(hex, b);
  Line("tx", hex);
}

void LinkTrace::RxByte(std::uint8_t b) {
  if (!file_) return;
  // The count runs on past the limit: of 1030 bytes, 1024 stay in rx_ and RxDone adds "(+6 more)".
  if (rxCount_++ < kRxKept) AppendHex(rx_, b);
}

void LinkTrace::RxDone(std::string_view verdict) {
  if (!file_ || rxCount_ == 0) return;
  std::string detail(verdict);
  detail += ' ';
  detail += rx_;
  if (rxCount_ > kRxKept) detail += " (+" + std::to_string(rxCount_ - kRxKept) + " more)";
  Line("rx", detail);
  rx_.clear();
  rxCount_ = 0;
}

}  // namespace qel::link
