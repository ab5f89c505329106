#!/bin/sh
# check-imports.sh EXE...: fails when a program imports a DLL that is not
# part of Windows itself (a MinGW runtime DLL, say).
set -eu
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || { echo "$exe: no import table found" >&2; status=1; }
  for dll in $dlls; do
    case $(echo "$dll" | tr 'A-Z' 'a-z') in
      kernel32.dll | user32.dll | gdi32.dll | comdlg32.dll | comctl32.dll | winmm.dll | \
        advapi32.dll | shell32.dll | ole32.dll | msvcrt.dll | version.dll | setupapi.dll) ;;
      *)
        echo "$exe imports $dll" >&2
        status=1
        ;;
    esac
  done
done
exit $status
