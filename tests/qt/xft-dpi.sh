#!/usr/bin/env bash
# velkor-loader-gui on a real X server whose Xft.dpi says 144: the window
# comes up half as large again as at 96 dpi (483 x 266), text and all.
#   xft-dpi.sh GUI_PROGRAM
set -euo pipefail
gui=$1
for tool in Xvfb xrdb xwininfo; do
  command -v "$tool" >/dev/null || { echo "$tool missing: skipped"; exit 77; }
done

work=$(mktemp -d)
server=""
program=""
# Every step runs whatever the one before returned: a program ended by the
# signal makes wait fail.
cleanup() {
  if [ -n "$program" ]; then kill "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own; -noreset keeps the resources when a client leaves.
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
echo "Xft.dpi: 144" | xrdb -nocpp -merge

# No real serial port can be reached: COM numbers only through an empty
# folder of links.
export XDG_CONFIG_HOME="$work/config" VELKOR_PORT_MAP=links QT_QPA_PLATFORM=xcb
"$gui" >"$work/gui.log" 2>&1 &
program=$!

geometry=""
for _ in $(seq 150); do
  geometry=$(xwininfo -root -tree | sed -n 's/.*("velkor-loader-gui" "Velkor Loader") *\([0-9]*x[0-9]*\).*/\1/p')
  [ -n "$geometry" ] && break
  sleep 0.1
done
echo "window: ${geometry:-none}"
[ "$geometry" = "725x399" ] || { cat "$work/gui.log"; exit 1; }
