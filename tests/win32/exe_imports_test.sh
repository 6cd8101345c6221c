#!/usr/bin/env bash
# qel-loader.exe stands alone: a 32-bit Windows GUI program whose imports are system DLLs only
# (the C++ runtime and threads linked in statically), and FTD2XX.DLL is not among them (it is
# loaded at run time, so a PC without the driver still starts the program).
# usage: exe_imports_test.sh OBJDUMP EXE
set -euo pipefail
OBJDUMP="${1:?usage: exe_imports_test.sh OBJDUMP EXE}"
EXE="${2:?}"
fail() { echo "exe_imports_test: $*" >&2; exit 1; }
headers="$("$OBJDUMP" -p "$EXE")"
grep -q '^Magic[[:space:]]*010b' <<<"$headers" || fail "not a 32-bit (PE32) program"
grep -q '^Subsystem[[:space:]]*00000002' <<<"$headers" || fail "not a GUI program"
mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:lower:]' '[:upper:]')
[ "${#dlls[@]}" -gt 0 ] || fail "no imports found"
for dll in "${dlls[@]}"; do
  case "$dll" in
    KERNEL32.DLL | USER32.DLL | GDI32.DLL | COMCTL32.DLL | MSVCRT.DLL | ADVAPI32.DLL | \
      SHELL32.DLL | OLE32.DLL | WS2_32.DLL | VERSION.DLL | WINMM.DLL) ;;
    *) fail "imports $dll, which a Windows PC does not have" ;;
  esac
done
echo "imports: ${dlls[*]}"
