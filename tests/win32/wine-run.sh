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
exec wine "$@"
