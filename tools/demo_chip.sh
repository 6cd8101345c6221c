#!/usr/bin/env bash
# The same load as the demo, through the road an operator's machine takes: the loader opens an
# emulated FT232R (qel-chipsim, a umockdev testbed) through the real libusb, with the simulated
# device behind the chip. No socket bus. Without a display a private virtual X server runs it,
# the button is pressed as an operator would, build/demo-chip.png is saved during the load,
# and the device's memory, stamp and restarts are checked, and that the loader set nothing on
# the chip's serial line.
set -euo pipefail

BUILD="${1:?usage: demo_chip.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOADER="$BUILD/app/qel-loader"
CHIPSIM="$BUILD/sim/chipsim/qel-chipsim"
IMAGE="$ROOT/firmware/image/QEL.bin"
[ -x "$LOADER" ] || { echo "demo-chip: $LOADER is missing" >&2; exit 1; }
[ -x "$CHIPSIM" ] || { echo "demo-chip: $CHIPSIM is missing" >&2; exit 1; }

WORK="$(mktemp -d /tmp/qel-demo-chip.XXXXXX)"
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset QEL_VIRTUAL_USB  # only the emulated chip is to be found
XVFB=""
cleanup() {
  [ -z "$XVFB" ] || kill "$XVFB" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

headless=1
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then headless=0; fi
if [ "$headless" -eq 1 ]; then
  # shellcheck source=tools/private-x.sh
  . "$ROOT/tools/private-x.sh"
  start_private_x "$WORK/xvfb.log" || exit 1
  XVFB=$PRIVATE_X_PID
  export QEL_UI_TRACE="$WORK/ui.trace"
fi

# The chip runs the loader inside its testbed and prints the device's summary and its own
# figures when the loader has ended.
"$CHIPSIM" --log "$WORK/device.log" --control-log "$WORK/chip.log" \
  --hash-range 0:"$(stat -c %s "$IMAGE")" -- dbus-run-session -- "$LOADER" >"$WORK/chipsim.out" &
chip=$!
for _ in $(seq 100); do grep -q '^READY' "$WORK/chipsim.out" 2>/dev/null && break; sleep 0.05; done
echo "demo-chip: emulated chip plugged in ($(head -n1 "$WORK/chipsim.out"))"
if [ "$headless" -eq 0 ]; then
  echo "demo-chip: press \"Загрузка\" in the loader window"
else
  "$ROOT/tools/press_load.sh" "$QEL_UI_TRACE" "$BUILD/demo-chip.png" ||
    { kill "$chip" 2>/dev/null; echo "demo-chip: the load did not start" >&2; exit 1; }
fi
# The window closes itself two seconds after a successful load; the chip then ends too.
for _ in $(seq 900); do kill -0 "$chip" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$chip" 2>/dev/null; then
  kill "$chip"
  echo "demo-chip: the loader did not close itself" >&2
  exit 1
fi
wait "$chip" || true
summary="$(grep '"summary"' "$WORK/chipsim.out" | tail -n1)"
echo "demo-chip: device summary: $summary"
echo "demo-chip: chip figures: $(grep '^{"chip"' "$WORK/chipsim.out" | tail -n1)"
[ "$headless" -eq 1 ] || exit 0
echo "demo-chip: status line: $(grep '"Label8"' "$QEL_UI_TRACE" | tail -n1)"
echo "demo-chip: screenshot in $BUILD/demo-chip.png"
want="$(sha256sum "$IMAGE" | cut -d' ' -f1)"
fail() { echo "demo-chip: FAILED: $*" >&2; exit 1; }
echo "$summary" | grep -q "\"sha256\":\"$want\"" || fail "the device does not hold the image"
echo "$summary" | grep -q '"stamp":"2.10"' || fail "the stamp is not 2.10"
echo "$summary" | grep -q '"resets":1[,}]' || fail "not exactly one reset"
if grep -q '"line_setting":true' "$WORK/chip.log"; then
  fail "the loader made line settings: $(grep '"line_setting":true' "$WORK/chip.log" | tr '\n' ' ')"
fi
echo "demo-chip: OK: the device holds the image, stamp 2.10, one reset; no line setting on the chip"
