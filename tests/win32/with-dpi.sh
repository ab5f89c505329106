#!/bin/sh
# with-dpi.sh DPI PROGRAM [ARGS...]: runs the Windows PROGRAM under wine with
# the display of $WINEPREFIX set to DPI, then sets it back to 96.
set -u
dpi=$1
shift
: "${WINEPREFIX:?WINEPREFIX must name the prepared test prefix}"
key='HKCU\Control Panel\Desktop'
wine reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null || exit 1
wine "$@"
status=$?
wine reg add "$key" /v LogPixels /t REG_DWORD /d 96 /f >/dev/null || status=1
exit $status
