// The real windows' test probe: when the environment variable QEL_UI_TRACE names a file, every
// observable change is appended to it as one flushed JSON line, {"t_ms": ms since the trace
// began, ...}; without the variable nothing is written. QEL_UI_TRACE_DETAIL=states leaves out
// the progress bar's steps (its range and every other change are still traced), for a
// benchmark that must not count its own probe as the loader's cost. Without QEL_UI_TRACE, the
// bug-report trace (QEL_TRACE, diag/diag.h) takes the same lines after their local time.
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ui/core.h"

namespace qel::ui {

class Trace final : public ChangeSink {
 public:
  using Json = nlohmann::ordered_json;

  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool On() const { return file_ != nullptr; }
  // Whether each progress step is traced.
  bool Steps() const { return On() && steps_; }

  // members: a JSON object, written after "t_ms" in the order given.
  void Line(const Json& members);
  // {"ctl": control, member: value}
  void Control(std::string_view control, std::string_view member, const Json& value);
  // A control as the layout table made it: its text (a bar has none) and its visibility.
  void Designed(const ControlSpec& control);

  // ChangeSink
  void Text(std::string_view control, std::string_view text) override;
  void Visible(std::string_view control, bool visible) override;
  void Range(std::string_view control, int min, int max) override;
  void Position(std::string_view control, int position, bool step) override;
  void FormEnabled(std::string_view form, bool enabled) override;
  void BoxOpened(std::string_view text, BoxIcon icon, bool atOnce) override;
  void BoxClosed(std::string_view text) override;

 private:
  std::FILE* file_ = nullptr;
  bool wallClock_ = false;  // the bug-report trace: each line after its local time, "window"
  bool steps_ = true;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace qel::ui
