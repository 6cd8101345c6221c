#!/usr/bin/env bash
# A picture of the Windows window for the README: qel-loader.exe under Wine on a private
# virtual X server, against qel-devsim on loopback TCP (the test-only stand-in FTD2XX.DLL beside
# the exe), taken once the window is ready, cropped to the window.
# usage: screenshot.sh WIN32_BUILD_DIR LINUX_BUILD_DIR OUT.png
set -euo pipefail
WIN="$(cd "${1:?usage: screenshot.sh WIN32_BUILD_DIR LINUX_BUILD_DIR OUT.png}" && pwd)"
LIN="$(cd "${2:?}" && pwd)"
OUT="${3:?}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEVSIM="$(find "$LIN/sim" -name qel-devsim -type f -perm -u+x | head -n1)"
[ -n "$DEVSIM" ] || { echo "screenshot: no qel-devsim in $LIN" >&2; exit 1; }
WORK="$(mktemp -d /tmp/qel-win32-shot.XXXXXX)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  QEL_WINEPREFIX="$WIN/wine" WINEPREFIX="$WIN/wine" wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

cp "$WIN/app/qel-loader.exe" "$WIN/tests/win32/ftd2xx_standin/FTD2XX.DLL" "$WORK/"
"$DEVSIM" --tcp-port 0 >"$WORK/devsim.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^READY' "$WORK/devsim.out" && break; sleep 0.05; done
port="$(sed -n 's/^READY .*:\([0-9]*\)$/\1/p' "$WORK/devsim.out" | head -n1)"
[ -n "$port" ] || { echo "screenshot: the simulated device did not start" >&2; exit 1; }

# shellcheck source=tools/private-x.sh
. "$HERE/../../tools/private-x.sh"
start_private_x "$WORK/xvfb.log" 1024x768x24 || exit 1
PIDS+=("$PRIVATE_X_PID")

QEL_WINEPREFIX="$WIN/wine" QEL_USB_TCP="$port" QEL_UI_TRACE="Z:${WORK//\//\\}\\ui.trace" \
  "$HERE/wine-run.sh" "$WORK/qel-loader.exe" >"$WORK/loader.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do grep -q '"ctl":"Button1","visible":true' "$WORK/ui.trace" 2>/dev/null && break; sleep 0.1; done
grep -q '"ctl":"Button1","visible":true' "$WORK/ui.trace" || { echo "screenshot: the window never got ready" >&2; cat "$WORK/ui.trace" >&2 || true; exit 1; }
sleep 0.5
geometry="$(python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    j = json.loads(line)
    if j.get("form") == "shown":
        print("%dx%d+%d+%d" % (j["width"], j["height"], j["left"], j["top"]))
        break
' "$WORK/ui.trace")"
import -window root -crop "$geometry" +repage "$OUT"
echo "screenshot: $OUT ($geometry)"
