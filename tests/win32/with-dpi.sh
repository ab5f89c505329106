#!/bin/sh
# with-dpi.sh DPI PROGRAM [ARGS...]: runs the Windows PROGRAM under wine with
# the display of $WINEPREFIX set to DPI, then sets it back to 96. Wine takes
# the machine's setting first and the user's where that is missing: both
# are set.
set -u
dpi=$1
shift
: "${WINEPREFIX:?WINEPREFIX must name the prepared test prefix}"
keys='HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts
HKCU\Control Panel\Desktop'
set_dpi() {
  echo "$keys" | while IFS= read -r key; do
    wine reg add "$key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null || exit 1
  done
}
set_dpi "$dpi" || exit 1
wine "$@"
status=$?
set_dpi 96 || status=1
exit $status
