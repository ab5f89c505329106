#!/bin/sh
# check-imports.sh EXE...: fails when a program imports a DLL that is not
# part of Windows itself (a MinGW runtime DLL, say), or a function that
# Windows 7 lacks: the per-monitor dpi calls of Windows 10 are looked up at
# run time instead, so the programs start where they are missing.
set -eu
status=0
for exe in "$@"; do
  table=$(x86_64-w64-mingw32-objdump -p "$exe")
  dlls=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || { echo "$exe: no import table found" >&2; status=1; }
  for dll in $dlls; do
    case $(echo "$dll" | tr 'A-Z' 'a-z') in
      kernel32.dll | user32.dll | gdi32.dll | comdlg32.dll | comctl32.dll | winmm.dll | \
        advapi32.dll | shell32.dll | ole32.dll | msvcrt.dll | version.dll | setupapi.dll | \
        ws2_32.dll | secur32.dll) ;;
      *)
        echo "$exe imports $dll" >&2
        status=1
        ;;
    esac
  done
  # The import lines are "vma hint name".
  for call in GetDpiForWindow AdjustWindowRectExForDpi GetDpiForSystem GetSystemMetricsForDpi \
    SystemParametersInfoForDpi SetThreadDpiAwarenessContext SetProcessDpiAwarenessContext \
    EnableNonClientDpiScaling; do
    if printf '%s\n' "$table" | grep -Eq "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$call\$"; then
      echo "$exe imports $call, which older versions of Windows lack" >&2
      status=1
    fi
  done
done
exit $status
