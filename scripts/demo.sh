#!/bin/sh
# A real update without hardware: velkor-sim serves a controller on a
# pseudo-terminal that only a temporary comN link names, and velkor-loader
# writes a sample image into it.
#
#   scripts/demo.sh [--gui] BUILD_DIR
#
# --gui opens velkor-loader-gui instead, when it was built and a display is
# present. Only the temporary link counts as a port (VELKOR_PORT_MAP=links),
# so no real serial device is ever opened.
set -eu

usage() {
  echo "usage: scripts/demo.sh [--gui] BUILD_DIR" >&2
  exit 2
}

gui=0
build=
for arg in "$@"; do
  case $arg in
    --gui) gui=1 ;;
    -h | --help) usage ;;
    -*) echo "demo.sh: unknown option $arg" >&2; usage ;;
    *) [ -z "$build" ] || usage; build=$arg ;;
  esac
done
[ -n "$build" ] || usage

loader=$build/frontends/cli/velkor-loader
sim=$build/sim/velkor-sim/velkor-sim
for program in "$loader" "$sim"; do
  if [ ! -x "$program" ]; then
    echo "demo.sh: $program is missing; build first" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkor-demo-XXXXXX")
simpid=
cleanup() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

XDG_CONFIG_HOME=$tmp/config
VELKOR_PORT_MAP=links
export XDG_CONFIG_HOME VELKOR_PORT_MAP

code=2
image=$tmp/sample.vkr
"$sim" make-image --code "$code" --out "$image"

"$sim" --code "$code" --link 1 >"$tmp/sim.out" 2>"$tmp/sim.log" &
simpid=$!
# It prints its pseudo-terminal once it serves.
tries=0
until [ -s "$tmp/sim.out" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$simpid" 2>/dev/null; then
    echo "demo.sh: velkor-sim did not start:" >&2
    cat "$tmp/sim.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "Simulated motor controller (code $code) on COM1 = $(head -n 1 "$tmp/sim.out")"

if [ "$gui" = 1 ]; then
  window=$(find "$build" -name velkor-loader-gui -type f -perm -u+x 2>/dev/null | head -n 1)
  if [ -n "$window" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Firmware file: $image"
    echo "Choose it with Browse, press Update, then close the window."
    "$window"
    exit 0
  fi
  echo "demo.sh: no velkor-loader-gui or no display; using the command line" >&2
fi

echo "velkor-loader update $image"
"$loader" update "$image"
