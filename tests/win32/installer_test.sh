#!/usr/bin/env bash
# The Windows installer under Wine, silently, as an administrator would run it: the program, its
# uninstaller, the Start-menu entries and the Apps entry (name, version, publisher, size, icon)
# arrive. Then the uninstaller as a user starts it, from the Start-menu entry (it copies itself
# away and returns at once), removes them; a second round removes it with _?= (in place).
# usage: installer_test.sh BUILD_DIR INSTALLER
set -euo pipefail
BUILD="$(cd "${1:?usage: installer_test.sh BUILD_DIR INSTALLER}" && pwd)"
INSTALLER="${2:?usage: installer_test.sh BUILD_DIR INSTALLER}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=wine-slot.sh
. "$HERE/wine-slot.sh"
PREFIX="${QEL_WINEPREFIX:-$BUILD/wine}"
export QEL_WINEPREFIX="$PREFIX"
APP="QEL USB Interface loader"
VERSION="$(basename "$INSTALLER" | sed -n 's/^qel-loader-\(.*\)-setup\.exe$/\1/p')"
KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\qel-loader'
name="qel-installer-test-$$"
dir="$PREFIX/drive_c/$name"
menu="$PREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$APP"
fail() { echo "installer_test: $*" >&2; exit 1; }
reg() { "$HERE/wine-run.sh" reg "$@"; }

install() {
  "$HERE/wine-run.sh" "$INSTALLER" /S "/D=C:\\$name" || fail "the installer failed ($?)"
  [ -f "$dir/qel-loader.exe" ] || fail "no qel-loader.exe in $dir"
  [ -f "$dir/uninstall.exe" ] || fail "no uninstaller in $dir"
  cmp -s "$dir/qel-loader.exe" "$BUILD/packaging/win32/payload/qel-loader.exe" ||
    fail "the installed program is not the one built"
  cmp -s "$dir/qel-flash.exe" "$BUILD/packaging/win32/payload/qel-flash.exe" ||
    fail "no qel-flash.exe beside it, or not the one built"
  [ -f "$menu/$APP.lnk" ] || fail "no Start-menu entry in $menu"
  [ -f "$menu/Uninstall.lnk" ] || fail "no uninstall entry in $menu"
  # Under Wine here the system's language is English (no Russian locale on the machine).
  reg query "$KEY" /v DisplayName | grep -q "$APP" || fail "no uninstall key $KEY"
  reg query "$KEY" /v UninstallString | grep -qi "uninstall.exe" || fail "no UninstallString"
  reg query "$KEY" /v DisplayVersion | grep -q "$VERSION" || fail "no DisplayVersion $VERSION"
  reg query "$KEY" /v Publisher | grep -q "qel-loader maintainers" || fail "no Publisher"
  reg query "$KEY" /v DisplayIcon | grep -qi 'qel-loader.exe,0' || fail "no DisplayIcon"
  # In KiB: about the size of the programs and the uninstaller, never 0.
  local size kib
  size="$(reg query "$KEY" /v EstimatedSize | sed -n 's/.*REG_DWORD[[:space:]]*//p' | tr -d '\r')"
  [ -n "$size" ] || fail "no EstimatedSize"
  kib=$(( ($(stat -c %s "$dir/qel-loader.exe") + $(stat -c %s "$dir/qel-flash.exe") +
           $(stat -c %s "$dir/uninstall.exe")) / 1024 ))
  [ "$((size))" -ge "$((kib * 9 / 10))" ] && [ "$((size))" -le "$((kib * 11 / 10 + 4))" ] ||
    fail "EstimatedSize $size KiB, the files $kib KiB"
  echo "installed into C:\\$name with its Start-menu entries and Apps entry ($((size)) KiB)"
}

# The program, its entries and key gone; and the uninstaller too unless it ran in place (_?=).
removed() {
  [ ! -e "$dir/qel-loader.exe" ] && [ ! -e "$dir/qel-flash.exe" ] && [ ! -e "$menu" ] &&
    ! reg query "$KEY" >/dev/null 2>&1 &&
    { [ "${1:-}" = in-place ] || [ ! -e "$dir/uninstall.exe" ]; }
}

install
# As a user runs it: the Start-menu entry (what Explorer starts for it). The uninstaller copies
# itself to the temporary folder and returns at once; the removal follows.
lnk_target="$(LC_ALL=C grep -aoi 'c:\\[^"]*uninstall\.exe' "$menu/Uninstall.lnk" | head -n1)"
[ -n "$lnk_target" ] || fail "the uninstall entry names no uninstall.exe"
[ "${lnk_target,,}" = "c:\\${name,,}\\uninstall.exe" ] ||
  fail "the uninstall entry starts $lnk_target, not the installed uninstaller"
"$HERE/wine-run.sh" start /unix "$menu/Uninstall.lnk" /S || fail "the Start-menu entry did not start ($?)"
# Bounded in time: each look at the key is a Wine start of its own.
gone_by=$((SECONDS + 90))
while [ -e "$dir/qel-loader.exe" ] && [ "$SECONDS" -lt "$gone_by" ]; do sleep 0.1; done
while ! removed && [ "$SECONDS" -lt "$gone_by" ]; do sleep 0.5; done
removed || fail "the uninstaller from the Start menu left the program, its entries or its key"
[ ! -e "$dir" ] || fail "the installation folder $dir is still there"
echo "uninstalled from the Start-menu entry: program, entries, key and folder are gone"

install
# _?= keeps the uninstaller in place, so the call returns when it is done.
"$HERE/wine-run.sh" "$dir/uninstall.exe" /S "_?=C:\\$name" || fail "the uninstaller failed ($?)"
removed in-place || fail "the uninstaller left the program, its entries or its key"
rm -rf "$dir"
echo "uninstalled in place: program, Start-menu entries and key are gone"
