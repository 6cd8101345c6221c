// The loader window as designed, written out independently of the layout table, for the tests
// that check each real toolkit's window against it.
#pragma once

#include "ui/ui.h"

namespace qel::support {

struct GoldenControl {
  const char* name;
  ui::ControlKind kind;
  int left, top, width, height;
  const char* text;  // UTF-8
  int pixelSize;
  bool bold;
  bool visible;
};

inline constexpr GoldenControl kGoldenControls[] = {
    {"Label4", ui::ControlKind::Label, 34, 56, 158, 24, "Текущая версия", 20, true, true},
    {"Label5", ui::ControlKind::Label, 257, 56, 37, 24, "X.X", 20, true, true},
    {"Label6", ui::ControlKind::Label, 36, 104, 208, 24, "Загружаемая версия", 20, true, true},
    {"Label7", ui::ControlKind::Label, 257, 104, 37, 24, "X.X", 20, true, true},
    {"Label8", ui::ControlKind::Label, 48, 241, 25, 24, "     ", 20, false, true},
    {"ProgressBar1", ui::ControlKind::ProgressBar, 96, 184, 150, 17, "", 11, false, false},
    {"Button1", ui::ControlKind::Button, 56, 160, 107, 57, "Загрузка", 20, true, false},
    {"Button2", ui::ControlKind::Button, 184, 160, 105, 57, "Отмена", 20, true, false},
};

}  // namespace qel::support
