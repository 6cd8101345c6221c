# Sourced by wine-run.sh and the Windows test scripts. A test that speaks window messages gets
# a Wine session of its own from ctest (a "wine" resource: its own prefix, wineserver and X
# display, started by run-tests.sh), since a broadcast reaches every window in a session. This
# points QEL_WINEPREFIX and DISPLAY at the slot ctest gave the test; without one, nothing
# changes.
if [ -n "${CTEST_RESOURCE_GROUP_0_WINE:-}" ] && [ -n "${QEL_WINE_SLOTS:-}" ]; then
  _slot="${CTEST_RESOURCE_GROUP_0_WINE#id:}"
  _slot="${_slot%%,*}"
  if [ -f "$QEL_WINE_SLOTS/$_slot.env" ]; then
    # shellcheck disable=SC1090
    . "$QEL_WINE_SLOTS/$_slot.env"
    export QEL_WINEPREFIX="$slot_prefix" DISPLAY="$slot_display"
  else
    echo "wine-slot: no session for slot $_slot in $QEL_WINE_SLOTS" >&2
  fi
  unset _slot
fi
