# Sourced by the scripts that run the Windows build under Wine (the tests, the Wine bench).
# wine_session BUILD_DIR PREFIX_DIR: a fresh copy of the build's initialised Wine prefix
# template in PREFIX_DIR, a private virtual X server for Wine's windows, DISPLAY and
# QEL_WINEPREFIX exported, and both ended when the calling script exits.
# wine_session_slots BUILD_DIR COUNT: after wine_session, COUNT sessions in all for the tests
# that speak window messages (slot 0 is wine_session's own, the others alike in prefixes of
# their own), each described in $QEL_WINE_SLOTS/<slot>.env for wine-slot.sh, and a ctest
# resource file with one "wine" resource per slot in WINE_SESSION_RESOURCES.
WINE_SESSION_XVFBS=()
WINE_SESSION_XLOGS=()
WINE_SESSION_PREFIXES=()

# wine_desktop BUILD_DIR PREFIX_DIR: the prefix made fresh, an X server and Wine's desktop for
# it; DISPLAY is set to that server's.
wine_desktop() {
  local build="$1" prefix="$2" here xlog
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  "$here/wine-prefix.sh" "$build/wine-template"
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  cp -a "$build/wine-template" "$prefix"
  WINE_SESSION_PREFIXES+=("$prefix")

  xlog="$(mktemp /tmp/qel-win32-xvfb.XXXXXX)"
  WINE_SESSION_XLOGS+=("$xlog")
  # shellcheck source=tools/private-x.sh
  . "$here/../../tools/private-x.sh"
  start_private_x "$xlog" || { echo "wine_session: no X server" >&2; return 1; }
  WINE_SESSION_XVFBS+=("$PRIVATE_X_PID")
  # The first Wine program of a prefix starts the server and Wine's services, the first one
  # with a window the desktop (explorer.exe); they live on with that program's standard error,
  # and a desktop closes a second after its last program ends, to be started again by the
  # next. ctest waits until a test's output pipe is closed: a test that started them lasted
  # as long as they did, past its timeout in a long run. So they are started here, on
  # /dev/null, by a minimised notepad that keeps the desktop for the whole session.
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine start /min notepad.exe </dev/null >/dev/null 2>&1 ||
    { echo "wine_session: Wine could not start its desktop" >&2; return 1; }
  for _ in $(seq 600); do
    xwininfo -root -tree 2>/dev/null | grep -q '"Default - Wine desktop"' && return 0
    sleep 0.05
  done
  echo "wine_session: the Wine desktop did not come up" >&2
  return 1
}

wine_session() {
  WINE_SESSION_PREFIX="$2"
  trap wine_session_end EXIT
  wine_desktop "$1" "$WINE_SESSION_PREFIX" || return 1
  export QEL_WINEPREFIX="$WINE_SESSION_PREFIX"
}

wine_session_slots() {
  local build="$1" count="$2" i display="$DISPLAY" first=1
  export QEL_WINE_SLOTS="$build/wine-slots"
  rm -rf "$QEL_WINE_SLOTS"
  mkdir -p "$QEL_WINE_SLOTS"
  WINE_SESSION_RESOURCES="$QEL_WINE_SLOTS/resources.json"
  printf 'slot_prefix=%q\nslot_display=%q\n' "$WINE_SESSION_PREFIX" "$display" \
    >"$QEL_WINE_SLOTS/0.env"
  for ((i = 1; i < count; i++)); do
    wine_desktop "$build" "$build/wine-slot$i" || { DISPLAY="$display"; return 1; }
    printf 'slot_prefix=%q\nslot_display=%q\n' "$build/wine-slot$i" "$DISPLAY" \
      >"$QEL_WINE_SLOTS/$i.env"
  done
  export DISPLAY="$display"
  {
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"wine": ['
    for ((i = 0; i < count; i++)); do
      [ "$first" = 1 ] || printf ', '
      first=0
      printf '{"id": "%d", "slots": 1}' "$i"
    done
    printf ']}]}\n'
  } >"$WINE_SESSION_RESOURCES"
}

wine_session_end() {
  local p
  for p in "${WINE_SESSION_PREFIXES[@]}"; do
    WINEPREFIX="$p" wineserver -k 2>/dev/null || true
  done
  for p in "${WINE_SESSION_XVFBS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -f "${WINE_SESSION_XLOGS[@]}"
}
