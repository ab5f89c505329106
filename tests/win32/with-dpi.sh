#!/bin/sh
# with-dpi.sh DPI PROGRAM [ARGS...]: runs the Windows PROGRAM under wine on a
# display of DPI dots per inch, in a copy of $WINEPREFIX made for it and
# removed afterwards. Wine reads the dpi once, when a prefix's server starts,
# so the setting goes into the copy's registry files before that.
set -u
dpi=$1
shift
: "${WINEPREFIX:?WINEPREFIX must name the prepared test prefix}"
copy=$WINEPREFIX-dpi$dpi
rm -rf "$copy"
cp -a "$WINEPREFIX" "$copy" || exit 1
trap 'WINEPREFIX=$copy wineserver -k 2>/dev/null; rm -rf "$copy"' EXIT
export WINEPREFIX="$copy"
. "$(dirname "$0")/../../scripts/wine-ports.sh"
velkor_unlink_ports
value=$(printf 'dword:%08x' "$dpi")
sed -i "s/^\"LogPixels\"=dword:[0-9a-f]*/\"LogPixels\"=$value/" "$copy/system.reg" "$copy/user.reg"
grep -q "\"LogPixels\"=$value" "$copy/user.reg" || { echo "no dpi setting in the copy" >&2; exit 1; }
# The copy keeps the port overrides; once its device manager has started, no
# COM link may remain.
velkor_start_without_ports
wine "$@"
