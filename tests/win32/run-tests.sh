#!/usr/bin/env bash
# The Windows build's tests under Wine, as ./run test runs them: fresh Wine prefixes for the
# run (copies of an initialised template, made once with wineboot), each with a private virtual
# X server for Wine's windows, ctest in the Windows build tree, and nothing left running
# afterwards.
# usage: run-tests.sh BUILD_DIR [ctest args...]
set -euo pipefail
BUILD="$(cd "${1:?usage: run-tests.sh BUILD_DIR [ctest args...]}" && pwd)"
shift
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=wine-session.sh
. "$HERE/wine-session.sh"
wine_session "$BUILD" "$BUILD/wine"
# The tests that speak window messages each take a session of their own, so several run at
# once; each session is a wineserver with its desktop and an X server, so a few, not one a
# core (QEL_WINE_SESSIONS overrides).
sessions="${QEL_WINE_SESSIONS:-$(($(nproc 2>/dev/null || echo 2) / 3))}"
[ "$sessions" -ge 1 ] || sessions=1
[ "$sessions" -le 5 ] || [ -n "${QEL_WINE_SESSIONS:-}" ] || sessions=5
wine_session_slots "$BUILD" "$sessions"
ctest --test-dir "$BUILD" --output-on-failure --resource-spec-file "$WINE_SESSION_RESOURCES" "$@"
