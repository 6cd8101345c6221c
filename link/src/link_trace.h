// A developer's trace of one link thread: the open, each close with its reason, and every
// frame written and received in hex, each line stamped with the monotonic clock in
// microseconds (the same clock as the window trace's). Switched on by QEL_LINK_TRACE, a file
// path that is appended to; without it nothing is formatted or written. Used by the link
// thread alone. The bug-report trace (QEL_TRACE, diag/diag.h) takes the same lines, each
// stamped with the local wall-clock time and "link" instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace qel::link {

class LinkTrace {
 public:
  // Opens the file QEL_LINK_TRACE names, else the one QEL_TRACE names, if set; a file that
  // cannot be opened is said once and leaves the trace off.
  LinkTrace();
  ~LinkTrace();
  LinkTrace(const LinkTrace&) = delete;
  LinkTrace& operator=(const LinkTrace&) = delete;

  bool On() const { return file_ != nullptr; }

  void Open(std::string_view description);
  void Close(std::string_view reason);
  void Written(std::span<const std::uint8_t> frame);

  // The bytes of one receive, collected as they are read: noise before the preamble
  // included, at most kRxKept of them (the rest only counted), then one line with the verdict.
  void RxByte(std::uint8_t b);
  void RxDone(std::string_view verdict);

  static constexpr std::size_t kRxKept = 1024;

 private:
  void Line(std::string_view event, std::string_view detail);

  std::FILE* file_ = nullptr;
  bool wallClock_ = false;
  std::string rx_;
  std::size_t rxCount_ = 0;
};

}  // namespace qel::link
