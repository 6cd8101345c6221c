#!/usr/bin/env bash
# Timed full loads of the real loader against the device simulator (bench_load.py says how),
# for the embedded image and for a 65,536-byte one. Prints one table; the same figures go to
# build/bench.json in the repository.
# usage: run_bench.sh BUILD_DIR   (a Release tree with the programs built)
# Environment: BENCH_RUNS (loads per delay, default 5), BENCH_BIG_RUNS (64 KiB loads per delay,
# default 3), BENCH_FLASH_RUNS (qel-flash runs per figure, default 3), BENCH_DELAYS / BENCH_BIG_DELAYS (comma lists, default 0,1,16), BENCH_JSON,
# BENCH_SEARCH_ROUNDS (searches for an absent device, default 2), BENCH_CHIP_RUNS (loads over
# the emulated chip, default 3), BENCH_COMPARE (a space-separated
# list of LABEL=BUILD_DIR: other Release trees whose loads run beside these, for a before/after).
set -euo pipefail

BUILD="$(cd "${1:?usage: run_bench.sh BUILD_DIR}" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The benchmark's own programs are not part of the default build.
ninja -C "$BUILD" qel-loader qel-flash qel-devsim qel-chipsim qel-loader-64k qel-bench-wakecost \
  qel-bench-floor qel-bench-qtwake qel-bench-barpaint >/dev/null

compare=()
for c in ${BENCH_COMPARE:-}; do compare+=(--compare "$c"); done

python3 "$ROOT/bench/bench_load.py" --build "$BUILD" \
  --json "${BENCH_JSON:-$ROOT/build/bench.json}" \
  --runs "${BENCH_RUNS:-5}" --delays "${BENCH_DELAYS:-0,1,16}" \
  --big-runs "${BENCH_BIG_RUNS:-3}" --big-delays "${BENCH_BIG_DELAYS:-0,1,16}" \
  --wakecost "$BUILD/bench/qel-bench-wakecost" --floor "$BUILD/bench/qel-bench-floor" \
  --search-rounds "${BENCH_SEARCH_ROUNDS:-2}" --chip-runs "${BENCH_CHIP_RUNS:-3}" \
  --qtwake "$BUILD/bench/qel-bench-qtwake" --barpaint "$BUILD/bench/qel-bench-barpaint" \
  "${compare[@]}"

# qel-flash: load --all with 1, 4 and 8 devices, and start to the first request beside the window.
exec python3 "$ROOT/bench/flash_bench.py" --build "$BUILD" --runs "${BENCH_FLASH_RUNS:-3}" \
  --json "${BENCH_FLASH_JSON:-$ROOT/build/bench-flash.json}"
