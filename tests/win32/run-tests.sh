#!/usr/bin/env bash
# The Windows build's tests under Wine, as ./run test runs them: one fresh Wine prefix for the
# run (a copy of an initialised template, made once with wineboot), a private virtual X server
# for Wine's windows, ctest in the Windows build tree, and nothing left running afterwards.
# usage: run-tests.sh BUILD_DIR [ctest args...]
set -euo pipefail
BUILD="$(cd "${1:?usage: run-tests.sh BUILD_DIR [ctest args...]}" && pwd)"
shift
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=wine-session.sh
. "$HERE/wine-session.sh"
wine_session "$BUILD" "$BUILD/wine"
ctest --test-dir "$BUILD" --output-on-failure "$@"
