#!/usr/bin/env bash
# The main job on an embedded default: a simulated device on a private virtual bus, the loader
# against it on a private session bus. With a display the operator presses "Загрузка";
# without one a virtual X server runs it, the demo presses the button itself as an operator
# would, saves build/demo.png during the load and checks what the device holds at the end.
set -euo pipefail

BUILD="${1:?usage: demo.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOADER="$BUILD/app/qel-loader"
DEVSIM="$(find "$BUILD/sim" -maxdepth 3 -name qel-devsim -type f -perm -u+x | head -n1)"
IMAGE="$ROOT/firmware/image/QEL.bin"
[ -x "$LOADER" ] || { echo "demo: $LOADER is missing" >&2; exit 1; }
[ -n "$DEVSIM" ] || { echo "demo: qel-devsim is missing" >&2; exit 1; }

WORK="$(mktemp -d /tmp/qel-demo.XXXXXX)"
export XDG_RUNTIME_DIR="$WORK/runtime"
export QEL_VIRTUAL_USB=1  # the loader uses the socket bus only when asked
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The device: version 1.7, erased memory, its own log.
"$DEVSIM" --log "$WORK/device.log" --hash-range 0:"$(stat -c %s "$IMAGE")" >"$WORK/devsim.out" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^READY' "$WORK/devsim.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^READY' "$WORK/devsim.out" || { echo "demo: the simulated device did not start" >&2; exit 1; }
echo "demo: simulated device plugged in ($(head -n1 "$WORK/devsim.out"))"

headless=1
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then headless=0; fi

if [ "$headless" -eq 0 ]; then
  echo "demo: press \"Загрузка\" in the loader window"
  dbus-run-session -- "$LOADER" || true
else
  # A private virtual X server.
  # shellcheck source=tools/private-x.sh
  . "$ROOT/tools/private-x.sh"
  start_private_x "$WORK/xvfb.log" || exit 1
  PIDS+=("$PRIVATE_X_PID")
  export QEL_UI_TRACE="$WORK/ui.trace"
  dbus-run-session -- "$LOADER" &
  loader=$!
  PIDS+=($loader)
  "$ROOT/tools/press_load.sh" "$QEL_UI_TRACE" "$BUILD/demo.png" || { echo "demo: the load did not start" >&2; exit 1; }
  # The window closes itself two seconds after a successful load.
  for _ in $(seq 600); do kill -0 "$loader" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$loader" 2>/dev/null; then echo "demo: the loader did not close itself" >&2; exit 1; fi
  wait "$loader" || true
  echo "demo: status line: $(grep '"Label8"' "$QEL_UI_TRACE" | tail -n1)"
  echo "demo: screenshot in $BUILD/demo.png"
fi

# Unplug the device; it prints its summary (memory hash over the image's range, stamp, resets).
kill -TERM "${PIDS[0]}" 2>/dev/null || true
wait "${PIDS[0]}" 2>/dev/null || true
summary="$(grep '"summary"' "$WORK/devsim.out" | tail -n1)"
echo "demo: device summary: $summary"
want="$(sha256sum "$IMAGE" | cut -d' ' -f1)"
if [ "$headless" -eq 1 ]; then
  echo "$summary" | grep -q "\"sha256\":\"$want\"" || { echo "demo: FAILED: the device does not hold the image" >&2; exit 1; }
  echo "$summary" | grep -q '"stamp":"2.10"' || { echo "demo: FAILED: the stamp is not 2.10" >&2; exit 1; }
  echo "$summary" | grep -q '"resets":1[,}]' || { echo "demo: FAILED: not exactly one reset" >&2; exit 1; }
  echo "demo: OK: the device holds the image, stamp 2.10, one reset"
fi
