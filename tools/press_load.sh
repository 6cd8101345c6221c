#!/usr/bin/env bash
# Presses "Загрузка" in the loader window through the X server, as an operator would, once the
# window shows it; saves screenshots of the window before (NAME-ready.png) and while the load
# runs (NAME.png).
# usage: press_load.sh UI_TRACE_FILE SCREENSHOT.png   (DISPLAY must be set)
set -euo pipefail
TRACE="$1"
SHOT="$2"
CAPTION="QEL USB Interface loader V2.0"

wait_for() { # pattern, tenths of a second
  local i
  for ((i = 0; i < $2; i++)); do
    grep -q -- "$1" "$TRACE" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

wait_for '"ctl":"Button1","visible":true' 150 || { echo "press_load: \"Загрузка\" never appeared" >&2; exit 1; }
wid="$(xdotool search --name "^${CAPTION}\$" | head -n1)"
[ -n "$wid" ] || { echo "press_load: no loader window" >&2; exit 1; }
# The window as the operator first meets it, with both buttons.
sleep 0.3
import -window "$wid" "${SHOT%.png}-ready.png"
# Button1 sits at 56,160 with size 107 x 57 in the window's client area.
xdotool mousemove --window "$wid" 109 188 click 1
wait_for '"ctl":"ProgressBar1","position":1[0-9][0-9]' 300 || { echo "press_load: the load did not advance" >&2; exit 1; }
import -window "$wid" "$SHOT"
