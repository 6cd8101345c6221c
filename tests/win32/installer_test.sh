#!/usr/bin/env bash
# The Windows installer under Wine, silently, as an administrator would run it: the program, its
# uninstaller, the Start-menu entries and the uninstall key arrive; the uninstaller removes them.
# usage: installer_test.sh BUILD_DIR INSTALLER
set -euo pipefail
BUILD="$(cd "${1:?usage: installer_test.sh BUILD_DIR INSTALLER}" && pwd)"
INSTALLER="${2:?usage: installer_test.sh BUILD_DIR INSTALLER}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PREFIX="${QEL_WINEPREFIX:-$BUILD/wine}"
export QEL_WINEPREFIX="$PREFIX"
APP="QEL USB Interface loader"
KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\qel-loader'
name="qel-installer-test-$$"
dir="$PREFIX/drive_c/$name"
menu="$PREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$APP"
fail() { echo "installer_test: $*" >&2; exit 1; }
reg() { "$HERE/wine-run.sh" reg "$@"; }

"$HERE/wine-run.sh" "$INSTALLER" /S "/D=C:\\$name" || fail "the installer failed ($?)"
[ -f "$dir/qel-loader.exe" ] || fail "no qel-loader.exe in $dir"
[ -f "$dir/uninstall.exe" ] || fail "no uninstaller in $dir"
cmp -s "$dir/qel-loader.exe" "$BUILD/packaging/win32/payload/qel-loader.exe" ||
  fail "the installed program is not the one built"
cmp -s "$dir/qel-flash.exe" "$BUILD/packaging/win32/payload/qel-flash.exe" ||
  fail "no qel-flash.exe beside it, or not the one built"
[ -f "$menu/$APP.lnk" ] || fail "no Start-menu entry in $menu"
[ -f "$menu/Uninstall.lnk" ] || fail "no uninstall entry in $menu"
reg query "$KEY" /v DisplayName | grep -q "$APP" || fail "no uninstall key $KEY"
reg query "$KEY" /v UninstallString | grep -qi "uninstall.exe" || fail "no UninstallString"
echo "installed into C:\\$name with its Start-menu entries"

# _?= keeps the uninstaller in place, so the call returns when it is done.
"$HERE/wine-run.sh" "$dir/uninstall.exe" /S "_?=C:\\$name" || fail "the uninstaller failed ($?)"
[ ! -e "$dir/qel-loader.exe" ] || fail "qel-loader.exe is still there"
[ ! -e "$dir/qel-flash.exe" ] || fail "qel-flash.exe is still there"
[ ! -e "$menu" ] || fail "the Start-menu folder is still there"
if reg query "$KEY" >/dev/null 2>&1; then fail "the uninstall key is still there"; fi
rm -rf "$dir"
echo "uninstalled: program, Start-menu entries and key are gone"
