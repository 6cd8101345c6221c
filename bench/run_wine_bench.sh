#!/usr/bin/env bash
# The Windows row of the benchmark: timed loads of qel-loader.exe under Wine against the Linux
# qel-devsim over TCP (wine_bench.py says how), in a fresh Wine prefix and a private virtual X
# server, with nothing left running afterwards. Figures also go to build/bench-wine.json.
# usage: run_wine_bench.sh WIN32_BUILD_DIR DEVSIM   (a Windows tree; a Linux qel-devsim)
# Environment: BENCH_RUNS (loads per delay, default 5), BENCH_WINE_DELAYS (default 0,1,16),
# BENCH_WINE_JSON.
set -euo pipefail
BUILD="$(cd "${1:?usage: run_wine_bench.sh WIN32_BUILD_DIR DEVSIM}" && pwd)"
DEVSIM="${2:?usage: run_wine_bench.sh WIN32_BUILD_DIR DEVSIM}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

ninja -C "$BUILD" qel-loader qel-hostsim qel-press ftd2xx_standin qel-wine-timers \
  qel-pause-timing >/dev/null

PREFIX="$BUILD/wine-bench"
# shellcheck source=../tests/win32/wine-session.sh
. "$ROOT/tests/win32/wine-session.sh"
wine_session "$BUILD" "$PREFIX"

python3 "$ROOT/bench/wine_bench.py" --win32-build "$BUILD" \
  --prefix "$PREFIX" --devsim "$DEVSIM" --runs "${BENCH_RUNS:-5}" \
  --delays "${BENCH_WINE_DELAYS:-0,1,16}" --json "${BENCH_WINE_JSON:-$ROOT/build/bench-wine.json}"
