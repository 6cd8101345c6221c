// The loader window as designed: form, panel and every control with its place, size, text,
// font and initial visibility. Positions are client pixels at 96 dpi.
#pragma once

#include <array>

#include "ui/ui.h"

namespace qel::app {

inline constexpr const char* kApplicationTitle = "QEL USB Interface loader";

inline constexpr ui::FormSpec kFormSpec{
    .name = "Form1",
    .caption = "QEL USB Interface loader V2.0",
    .clientWidth = 344,
    .clientHeight = 270,
    .font = {.pixelSize = 11, .bold = false},
    .panelName = "Panel1",
    // One pixel wider and three taller than the client area, as designed.
    .panel = {.left = 0, .top = 0, .width = 345, .height = 273},
};

// In tab order for the focusable ones: ProgressBar1, Button1, Button2.
inline constexpr std::array<ui::ControlSpec, 8> kControls{{
    {"Label4", ui::ControlKind::Label, {34, 56, 158, 24}, "Текущая версия", {20, true}, true},
    {"Label5", ui::ControlKind::Label, {257, 56, 37, 24}, "X.X", {20, true}, true},
    {"Label6", ui::ControlKind::Label, {36, 104, 208, 24}, "Загружаемая версия", {20, true}, true},
    {"Label7", ui::ControlKind::Label, {257, 104, 37, 24}, "X.X", {20, true}, true},
    {"Label8", ui::ControlKind::Label, {48, 241, 25, 24}, "     ", {20, false}, true},
    {"ProgressBar1", ui::ControlKind::ProgressBar, {96, 184, 150, 17}, "", {11, false}, false},
    {"Button1", ui::ControlKind::Button, {56, 160, 107, 57}, "Загрузка", {20, true}, false},
    {"Button2", ui::ControlKind::Button, {184, 160, 105, 57}, "Отмена", {20, true}, false},
}};

inline constexpr unsigned kTimer1IntervalMs = 500;
inline constexpr unsigned kTimer2IntervalMs = 2000;

}  // namespace qel::app
