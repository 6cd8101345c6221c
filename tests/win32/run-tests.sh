#!/usr/bin/env bash
# The Windows build's tests under Wine, as ./run test runs them: one fresh Wine prefix for the
# run (a copy of an initialised template, made once with wineboot), a private virtual X server
# for Wine's windows, ctest in the Windows build tree, and nothing left running afterwards.
# usage: run-tests.sh BUILD_DIR [ctest args...]
set -euo pipefail
BUILD="$(cd "${1:?usage: run-tests.sh BUILD_DIR [ctest args...]}" && pwd)"
shift
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TEMPLATE="$BUILD/wine-template"
PREFIX="$BUILD/wine"

"$HERE/wine-prefix.sh" "$TEMPLATE"
WINEPREFIX="$PREFIX" wineserver -k 2>/dev/null || true
rm -rf "$PREFIX"
cp -a "$TEMPLATE" "$PREFIX"

disp=80
while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done
LOG="$(mktemp /tmp/qel-win32-xvfb.XXXXXX)"
Xvfb ":$disp" -screen 0 1280x800x24 -nolisten tcp >"$LOG" 2>&1 &
xvfb=$!
cleanup() {
  WINEPREFIX="$PREFIX" wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$LOG"
}
trap cleanup EXIT
export DISPLAY=":$disp"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { echo "run-tests: the virtual X server did not start" >&2; exit 1; }

export QEL_WINEPREFIX="$PREFIX"
ctest --test-dir "$BUILD" --output-on-failure "$@"
