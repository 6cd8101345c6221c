# Sourced by the demo's and the tests' scripts. start_private_x LOG [SCREEN]: a private
# virtual X server on a display it picks itself (-displayfd: it writes the number once it
# accepts clients, so no display is guessed from lock files and none is waited for by
# polling); sets DISPLAY and PRIVATE_X_PID. Returns 1, with the server's log, when it did not
# come up within the (generous) bound.
start_private_x() {
  local log="$1" screen="${2:-1280x800x24}" number
  number="$(mktemp /tmp/qel-xdisplay.XXXXXX)"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$number" >"$log" 2>&1 &
  PRIVATE_X_PID=$!
  local _
  for _ in $(seq 600); do
    grep -q '^[0-9][0-9]*$' "$number" 2>/dev/null && break
    kill -0 "$PRIVATE_X_PID" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^[0-9][0-9]*$' "$number" 2>/dev/null; then
    rm -f "$number"
    echo "the virtual X server did not start:" >&2
    cat "$log" >&2
    return 1
  fi
  export DISPLAY=":$(cat "$number")"
  rm -f "$number"
}
