// The window trace stays one JSON object a line whatever the texts hold.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/qt_toolkit.h"

namespace qel::ui {
namespace {

constexpr FormSpec kForm{.name = "Form1",
                         .caption = "trace",
                         .clientWidth = 200,
                         .clientHeight = 60,
                         .font = {},
                         .panelName = "Panel1",
                         .panel = {0, 0, 200, 60}};
// The label starts empty, so the first case's text already counts as a change and gets its line.
constexpr ControlSpec kControls[] = {
    {"Label1", ControlKind::Label, {10, 10, 80, 20}, "", {}, true},
};

TEST(QtTraceText, EveryLineParsesAndTextsComeBackAsGiven) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("qel-ui-trace-text-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  ::setenv("QEL_UI_TRACE", path.c_str(), 1);
  const struct {
    // The text as handed to the toolkit; traced is what a JSON parser must read back. They differ
    // only in the last case, where the stray bytes FF and FE each become one U+FFFD (EF BF BD).
    std::string text;
    std::string traced;
  } cases[] = {
      {"a \"quoted\" \\ text", "a \"quoted\" \\ text"},
      {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
      {"НЕТ СВЯЗИ", "НЕТ СВЯЗИ"},
      // Not UTF-8 (a host's bytes): replaced, never a broken line.
      {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  {
    QtToolkit tk;
    tk.CreateForm(kForm, kControls, 1);
    // Lets MessageBox return by itself in the loop below, where nothing clicks OK.
    tk.CloseBoxesAtOnce();
    for (const auto& c : cases) {
      tk.GetLabel("Label1").SetText(c.text);
      tk.MessageBox(c.text, BoxIcon::None);
    }
  }
  ::unsetenv("QEL_UI_TRACE");
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that does not parse gives a discarded value, so the
    // failure can be reported together with the line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(line.rfind("{\"t_ms\":", 0), 0u) << line;
    lines.push_back(std::move(j));
  }
  std::filesystem::remove(path);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.traced);
    int texts = 0, boxes = 0;
    for (const auto& j : lines) {
      // A line without the key gives the default "", which matches no case since all the traced
      // texts are non-empty; lines of other kinds are passed over this way.
      if (j.value("ctl", "") == "Label1" && j.value("text", "") == c.traced) ++texts;
      if (j.value("box", "") == c.traced) ++boxes;
    }
    EXPECT_EQ(texts, 1);
    EXPECT_EQ(boxes, 1);
  }
}

}  // namespace
}  // namespace qel::ui
