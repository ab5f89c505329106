#!/bin/sh
# test-windows.sh SOURCE_DIR [LINUX_BUILD_DIR]
#
# Builds the Windows programs with MinGW-w64 (the windows preset, in
# SOURCE_DIR/build/windows) and runs their tests under Wine, in a fresh
# private Wine prefix inside that build directory and on a private Xvfb
# display. LINUX_BUILD_DIR (default SOURCE_DIR/build/dev) is a finished Linux
# build: its velkor-sim and velkor-pty-peer play the far ends of the serial
# lines. Saves a screenshot of the window as build/windows/window-win32.png
# (and as SOURCE_DIR/docs/window-win32.png with VELKOR_UPDATE_SCREENSHOT=1).
# VELKOR_CTEST_ARGS adds arguments to the ctest run.
#
# A fresh prefix maps this machine's console (/dev/ttyS0) as COM1. Every COM
# number is therefore hidden before any Windows program of ours runs, and the
# prefix's only COM links are the pseudo-terminals the tests make.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 SOURCE_DIR [LINUX_BUILD_DIR]" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
# shellcheck source=wine-ports.sh
. "$(dirname "$0")/wine-ports.sh"
host=$(cd "${2:-$src/build/dev}" && pwd)
build=$src/build/windows
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

for tool in wine wineboot wineserver Xvfb xwininfo import convert cmake ctest \
  x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
# The line tests' server runs where PostgreSQL 15 is installed.
line_server=
[ ! -x /usr/lib/postgresql/15/bin/initdb ] || line_server="$host/tests/win32/velkor-line-server"
for tool in "$host/tests/win32/velkor-pty-peer" "$host/tests/win32/velkor-wire-check" \
  "$host/sim/velkor-sim/velkor-sim" ${line_server:+"$line_server"}; do
  if [ ! -x "$tool" ]; then
    echo "$0: $tool is missing: build the Linux tree first" >&2
    exit 1
  fi
done

mkdir -p "$build"
build=$(cd "$build" && pwd)
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# Wine maps non-ASCII file names only under a UTF-8 locale; a minimal machine
# has none set.
export LC_ALL=C.UTF-8
unset WINESERVER WINELOADER

xvfb_pid=
cleanup() {
  status=$?
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

step "X display"
display=
for d in $(seq 90 160); do
  [ -e "/tmp/.X$d-lock" ] || [ -e "/tmp/.X11-unix/X$d" ] && continue
  Xvfb ":$d" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  i=0
  while [ $i -lt 200 ] && [ ! -e "/tmp/.X11-unix/X$d" ] && kill -0 "$xvfb_pid" 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
  if [ -e "/tmp/.X11-unix/X$d" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    display=:$d
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
[ -n "$display" ] || { echo "$0: no free X display" >&2; exit 1; }
export DISPLAY=$display
echo "DISPLAY=$DISPLAY"

step "Wine prefix $WINEPREFIX"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
wineboot -i
wineserver -w
reg="$build/hide-ports.reg"
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  for n in $(seq 1 255); do printf '"COM%d"=""\n' "$n"; done
  # Without a window manager every hidden window would cost Wine 2 s.
  printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n"Managed"="N"\n'
  # A crashing test prints its backtrace and ends instead of waiting for
  # someone to close a crash dialog.
  printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n"ShowCrashDialog"=dword:00000000\n'
} >"$reg"
wine regedit /S "$reg"
wineserver -w
# A persistent server keeps the device manager that applied the overrides
# running, so the links the tests make stay until the end.
wineserver -p >"$build/wineserver.log" 2>&1
velkor_start_without_ports keep-ptys
for link in "$WINEPREFIX"/dosdevices/com*; do
  if [ -L "$link" ]; then
    echo "$0: $link is still linked to $(readlink "$link")" >&2
    exit 1
  fi
done
echo "no COM port is linked"

step "Cross build $build"
(cd "$src" && cmake --preset windows -DVELKOR_HOST_BUILD_DIR="$host")
(cd "$src" && cmake --build --preset windows -j"$jobs")

step "Tests under Wine"
# VELKOR_CTEST_ARGS may narrow the run, e.g. "-R ^win32".
# On a loaded machine Wine now and then fails to start a program before the
# program has printed anything (seen about twice in 500 runs); a test that
# fails is run once more, and the log keeps both runs.
# shellcheck disable=SC2086
(cd "$src" && ctest --preset windows -j"$jobs" --repeat until-pass:2 ${VELKOR_CTEST_ARGS:-})

step "Screenshot"
shot="$build/window-win32.png"
rm -f "$shot"
wine "$build/frontends/win32/VelkorLoader.exe" >/dev/null 2>&1 &
loader=$!
window=
i=0
while [ -z "$window" ]; do
  i=$((i + 1))
  if [ $i -gt 600 ]; then
    kill "$loader" 2>/dev/null || true
    echo "$0: the window did not appear" >&2
    exit 1
  fi
  sleep 0.1
  window=$(xwininfo -name "Velkor Loader" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
done
# Time to paint every control.
sleep 1
import -window "$window" "$build/shot-raw.png"
kill "$loader" 2>/dev/null || true
wait "$loader" 2>/dev/null || true
convert "$build/shot-raw.png" -strip "$shot"
rm -f "$build/shot-raw.png"
echo "saved $shot"
if [ "${VELKOR_UPDATE_SCREENSHOT:-0}" = 1 ]; then
  mkdir -p "$src/docs"
  cp "$shot" "$src/docs/window-win32.png"
  echo "saved $src/docs/window-win32.png"
fi
