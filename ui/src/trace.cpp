#include "ui/trace.h"

#include <cstdlib>
#include <string>

#include "diag/diag.h"

namespace qel::ui {

Trace::Trace() : file_(diag::OpenTraceFile("QEL_UI_TRACE", "a")) {
  if (!file_) {
    // Else the bug-report trace's file (QEL_TRACE), whose lines carry the wall-clock time.
    file_ = diag::OpenTraceFile(diag::kTraceVariable, "a");
    wallClock_ = file_ != nullptr;
  }
  const char* detail = std::getenv("QEL_UI_TRACE_DETAIL");
  steps_ = !(detail && std::string_view(detail) == "states");
  // The origin of t_ms on the system's monotonic clock, so that another process (a benchmark
  // driving the window) can place its own readings on the same time line.
  if (file_) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(start_.time_since_epoch()).count();
    Line({{"trace", "start"}, {"steady_us", static_cast<long long>(us)}});
  }
}

Trace::~Trace() {
  if (file_) std::fclose(file_);
}

void Trace::Line(const Json& members) {
  if (!file_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  Json line = {{"t_ms", static_cast<long long>(ms)}};
  for (const auto& [key, value] : members.items()) line[key] = value;
  // A text that is not UTF-8 is traced with replacement characters rather than throwing.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (wallClock_) {
    std::fprintf(file_, "%s window %s\n", diag::WallClock().c_str(), text.c_str());
  } else {
    std::fprintf(file_, "%s\n", text.c_str());
  }
  std::fflush(file_);
}

void Trace::Control(std::string_view control, std::string_view member, const Json& value) {
  if (On()) Line({{"ctl", control}, {member, value}});
}

void Trace::Designed(const ControlSpec& control) {
  if (!On()) return;
  if (control.kind != ControlKind::ProgressBar) Control(control.name, "text", control.text);
  Control(control.name, "visible", control.visible);
}

void Trace::Text(std::string_view control, std::string_view text) {
  Control(control, "text", text);
}

void Trace::Visible(std::string_view control, bool visible) {
  Control(control, "visible", visible);
}

void Trace::Range(std::string_view control, int min, int max) {
  if (On()) Control(control, "range", Json::array({min, max}));
}

void Trace::Position(std::string_view control, int position, bool step) {
  // A step comes once per block during a load: its line is built only when steps are traced.
  if (step ? Steps() : On()) Control(control, "position", position);
}

void Trace::FormEnabled(std::string_view, bool enabled) {
  Line({{"form", "enabled"}, {"value", enabled}});
}

void Trace::BoxOpened(std::string_view text, BoxIcon icon, bool atOnce) {
  if (!On()) return;
  Line({{"box", text},
        {"icon", icon == BoxIcon::Error ? "error" : "none"},
        {"closed_at_once", atOnce}});
}

void Trace::BoxClosed(std::string_view text) {
  if (On()) Line({{"box_closed", text}});
}

}  // namespace qel::ui
