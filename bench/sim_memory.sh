#!/usr/bin/env bash
# A long-lived simulator's memory over many loads: qel-devsim on the socket bus, then qel-chipsim
# through the emulated chip, each serving one qel-flash load after another. Prints the
# simulator's resident size (VmRSS) before the first load, after 10 and after the last.
#
# usage: bench/sim_memory.sh BUILD_DIR [LOADS]   (LOADS default 100)
set -euo pipefail

BUILD="$(cd "${1:?usage: sim_memory.sh BUILD_DIR [LOADS]}" && pwd)"
LOADS="${2:-100}"
FLASH="$BUILD/flash/qel-flash"
DEVSIM="$BUILD/sim/devsim/qel-devsim"
CHIPSIM="$BUILD/sim/chipsim/qel-chipsim"
for p in "$FLASH" "$DEVSIM" "$CHIPSIM"; do [ -x "$p" ] || { echo "sim_memory: $p is missing" >&2; exit 1; }; done

WORK="$(mktemp -d /tmp/qel-sim-memory.XXXXXX)"
SIM=""
cleanup() {
  [ -z "$SIM" ] || kill "$SIM" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

# load_many PID: LOADS loads, the simulator's VmRSS before, after 10 and after the last.
load_many() {
  local pid="$1" i line="" rss
  rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
  line="rss_kb start $(rss)"
  for i in $(seq "$LOADS"); do
    "$FLASH" load --no-host >/dev/null 2>"$WORK/flash.err" || {
      echo "sim_memory: load $i failed: $(tail -n 3 "$WORK/flash.err")" >&2
      return 1
    }
    [ "$i" -eq 10 ] && line="$line, after 10 $(rss)"
  done
  echo "$line, after $LOADS $(rss)"
}

echo "qel-devsim, $LOADS loads on the socket bus:"
"$DEVSIM" >"$WORK/devsim.out" 2>&1 &
SIM=$!
for _ in $(seq 100); do grep -q '^READY' "$WORK/devsim.out" && break; sleep 0.05; done
QEL_VIRTUAL_USB=1 load_many "$SIM"
kill "$SIM"
wait "$SIM" 2>/dev/null || true
SIM=""

echo "qel-chipsim, $LOADS loads through the emulated chip:"
export -f load_many
export FLASH LOADS WORK
# The loads run inside the chip's testbed; the simulator is their parent.
env -u QEL_VIRTUAL_USB "$CHIPSIM" -- bash -c 'load_many "$PPID"' 2>"$WORK/chipsim.err" |
  grep -v -E '^(READY|\{)' || { tail -n 5 "$WORK/chipsim.err" >&2; exit 1; }
