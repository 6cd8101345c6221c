// The real windows' trace (ui/trace.h), on its own: the lines it writes and what the detail
// switch leaves out. Each toolkit's own test checks only that its changes reach the trace.
#include "ui/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qel::ui {
namespace {

// Sets (or with nullptr, removes) a variable of the process's environment.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// A trace file of the test's own: named in QEL_UI_TRACE while the test runs, then removed.
class TraceFile {
 public:
  explicit TraceFile(const char* detail = nullptr)
      : path_(std::filesystem::temp_directory_path() /
              ("qel-ui-trace-core-" + std::to_string(::getpid()) + ".jsonl")) {
    std::filesystem::remove(path_);
    SetEnv("QEL_UI_TRACE", path_.string().c_str());
    SetEnv("QEL_UI_TRACE_DETAIL", detail);
  }
  ~TraceFile() {
    SetEnv("QEL_UI_TRACE", nullptr);
    SetEnv("QEL_UI_TRACE_DETAIL", nullptr);
    std::filesystem::remove(path_);
  }
  // Every line, each checked to be one JSON object that begins with "t_ms".
  std::vector<nlohmann::json> Lines() const {
    std::ifstream in(path_, std::ios::binary);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      EXPECT_EQ(line.rfind("{\"t_ms\":", 0), 0u) << line;
      lines.push_back(std::move(j));
    }
    return lines;
  }

 private:
  std::filesystem::path path_;
};

long Count(const std::vector<nlohmann::json>& lines, const nlohmann::json& want) {
  long n = 0;
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& [k, v] : want.items()) all = all && l.contains(k) && l[k] == v;
    n += all ? 1 : 0;
  }
  return n;
}

TEST(Trace, NothingWithoutTheVariable) {
  SetEnv("QEL_UI_TRACE", nullptr);
  Trace trace;
  EXPECT_FALSE(trace.On());
  EXPECT_FALSE(trace.Steps());
  trace.Text("Label1", "x");  // goes nowhere, and does not fail
}

TEST(Trace, EveryLineParsesAndTextsComeBackAsGiven) {
  const struct {
    std::string text;
    std::string traced;
  } cases[] = {
      {"a \"quoted\" \\ text", "a \"quoted\" \\ text"},
      {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
      {"НЕТ СВЯЗИ", "НЕТ СВЯЗИ"},
      // Not UTF-8 (a host's bytes): replaced, never a broken line.
      {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  const TraceFile file;
  {
    Trace trace;
    ASSERT_TRUE(trace.On());
    for (const auto& c : cases) {
      trace.Text("Label1", c.text);
      trace.BoxOpened(c.text, BoxIcon::Error, false);
      trace.BoxClosed(c.text);
    }
  }
  const auto lines = file.Lines();
  EXPECT_EQ(Count(lines, {{"trace", "start"}}), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traced);
    EXPECT_EQ(Count(lines, {{"ctl", "Label1"}, {"text", c.traced}}), 1);
    EXPECT_EQ(Count(lines, {{"box", c.traced}, {"icon", "error"}, {"closed_at_once", false}}), 1);
    EXPECT_EQ(Count(lines, {{"box_closed", c.traced}}), 1);
  }
}

// The detail switch leaves out the progress steps and nothing else: a position that a new
// range moved is still traced.
TEST(Trace, TheStatesDetailLeavesOutOnlyTheProgressSteps) {
  const struct {
    const char* detail;  // null: unset
    bool steps;
  } cases[] = {{nullptr, true}, {"", true}, {"full", true}, {"states", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail ? c.detail : "(unset)");
    const TraceFile file(c.detail);
    {
      Trace trace;
      EXPECT_EQ(trace.Steps(), c.steps);
      trace.Range("ProgressBar1", 0, 20);
      for (int k = 1; k <= 20; ++k) trace.Position("ProgressBar1", k, true);
      trace.Range("ProgressBar1", 0, 10);
      trace.Position("ProgressBar1", 10, false);
      trace.Visible("ProgressBar1", true);
      trace.Text("Label8", "done");
      trace.FormEnabled("Form1", false);
    }
    const auto lines = file.Lines();
    EXPECT_EQ(Count(lines, {{"ctl", "ProgressBar1"}, {"position", 5}}), c.steps ? 1 : 0);
    EXPECT_EQ(Count(lines, {{"ctl", "ProgressBar1"}, {"position", 10}}), c.steps ? 2 : 1);
    EXPECT_EQ(Count(lines, {{"ctl", "ProgressBar1"}, {"range", {0, 20}}}), 1);
    EXPECT_EQ(Count(lines, {{"ctl", "ProgressBar1"}, {"visible", true}}), 1);
    EXPECT_EQ(Count(lines, {{"ctl", "Label8"}, {"text", "done"}}), 1);
    EXPECT_EQ(Count(lines, {{"form", "enabled"}, {"value", false}}), 1);
  }
}

}  // namespace
}  // namespace qel::ui
