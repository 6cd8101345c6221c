# Sourced by the scripts that run the Windows build under Wine (the tests, the Wine bench).
# wine_session BUILD_DIR PREFIX_DIR: a fresh copy of the build's initialised Wine prefix
# template in PREFIX_DIR, a private virtual X server for Wine's windows, DISPLAY and
# QEL_WINEPREFIX exported, and both ended when the calling script exits.
wine_session() {
  local build="$1" here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  WINE_SESSION_PREFIX="$2"
  "$here/wine-prefix.sh" "$build/wine-template"
  WINEPREFIX="$WINE_SESSION_PREFIX" wineserver -k 2>/dev/null || true
  rm -rf "$WINE_SESSION_PREFIX"
  cp -a "$build/wine-template" "$WINE_SESSION_PREFIX"

  WINE_SESSION_XLOG="$(mktemp /tmp/qel-win32-xvfb.XXXXXX)"
  # shellcheck source=tools/private-x.sh
  . "$here/../../tools/private-x.sh"
  start_private_x "$WINE_SESSION_XLOG" || { echo "wine_session: no X server" >&2; return 1; }
  WINE_SESSION_XVFB=$PRIVATE_X_PID
  trap wine_session_end EXIT
  export QEL_WINEPREFIX="$WINE_SESSION_PREFIX"
  # The first Wine program of a prefix starts the server and Wine's services, the first one
  # with a window the desktop (explorer.exe); they live on with that program's standard error,
  # and a desktop closes a second after its last program ends, to be started again by the
  # next. ctest waits until a test's output pipe is closed: a test that started them lasted
  # as long as they did, past its timeout in a long run. So they are started here, on
  # /dev/null, by a minimised notepad that keeps the desktop for the whole session.
  WINEPREFIX="$WINE_SESSION_PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine start /min notepad.exe </dev/null >/dev/null 2>&1 ||
    { echo "wine_session: Wine could not start its desktop" >&2; return 1; }
  for _ in $(seq 600); do
    xwininfo -root -tree 2>/dev/null | grep -q '"Default - Wine desktop"' && return 0
    sleep 0.05
  done
  echo "wine_session: the Wine desktop did not come up" >&2
  return 1
}

wine_session_end() {
  WINEPREFIX="$WINE_SESSION_PREFIX" wineserver -k 2>/dev/null || true
  kill "$WINE_SESSION_XVFB" 2>/dev/null || true
  wait "$WINE_SESSION_XVFB" 2>/dev/null || true
  rm -f "$WINE_SESSION_XLOG"
}
