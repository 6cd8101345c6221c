#!/usr/bin/env bash
# The Windows build's emulator: runs PROGRAM under Wine in the prefix named by QEL_WINEPREFIX
# (default: wine/ beside this build's CMakeCache.txt, found from the program's path), made on
# first use. Wine's own diagnostics stay off unless WINEDEBUG says otherwise.
# usage: wine-run.sh PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="${1:?usage: wine-run.sh PROGRAM [ARGS...]}"
# shellcheck source=wine-slot.sh
. "$here/wine-slot.sh"
prefix="${QEL_WINEPREFIX:-}"
if [ -z "$prefix" ]; then
  dir="$(cd "$(dirname "$program")" && pwd)"
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir="$(dirname "$dir")"; done
  [ -f "$dir/CMakeCache.txt" ] || { echo "wine-run: $program is not in a build tree; set QEL_WINEPREFIX" >&2; exit 2; }
  prefix="$dir/wine"
fi
"$here/wine-prefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
# A gtest run is made once more when Wine itself died of SIGSEGV. A fault in the program is
# turned by Wine into a Windows exception that ends it with that exception's code, never with
# a signal; but this Wine now and then crashes in its own teardown after the program is done
# (seen under load, after gtest had printed PASSED). A real failure fails the second run too.
case " $* " in
  *" --gtest_filter="*) ;;
  *) exec wine "$@" ;;
esac
status=0
wine "$@" || status=$?
if [ "$status" -eq $((128 + 11)) ]; then
  echo "wine-run: Wine itself died of SIGSEGV; running $(basename "$program") $2 once more" >&2
  status=0
  wine "$@" || status=$?
fi
exit "$status"
