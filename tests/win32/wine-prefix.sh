#!/usr/bin/env bash
# Makes PREFIX an initialised Wine prefix, once: wineboot, then a virtual desktop in its
# registry (without a window manager Wine delays every window close by about 2 s; the
# virtual desktop does not, and keeps each program's own exit code), and no crash dialog: a
# program that crashes prints Wine's backtrace and ends, where the dialog would wait for a
# click that never comes and the crash would look like a hang. Safe to call from parallel
# processes; later calls return at once. A prefix made by an older version of this script
# (another mark in .qel-ready) is made again.
# usage: wine-prefix.sh PREFIX
set -euo pipefail
prefix="${1:?usage: wine-prefix.sh PREFIX}"
mark=2
[ "$(cat "$prefix/.qel-ready" 2>/dev/null)" = "$mark" ] && exit 0
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
[ "$(cat "$prefix/.qel-ready" 2>/dev/null)" = "$mark" ] && exit 0
rm -rf "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# Wine draws the caption's close box with a glyph of its Marlett font, which Debian ships but
# this Wine does not look for.
if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
  cp /usr/share/wine/fonts/marlett.ttf "$prefix/drive_c/windows/Fonts/"
fi
wineserver -w
echo "$mark" >"$prefix/.qel-ready"
