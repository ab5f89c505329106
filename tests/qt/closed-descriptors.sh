#!/usr/bin/env bash
# velkor-loader-gui started with descriptor 0, 1 or 2 closed: the program
# puts /dev/null there before it opens anything, so no file it opens later
# (the firmware file) takes that number.
#   closed-descriptors.sh GUI_PROGRAM
set -euo pipefail
gui=$1
work=$(mktemp -d)
program=""
cleanup() {
  if [ -n "$program" ]; then kill "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# No serial port can be reached: COM numbers only through an empty folder.
export QT_QPA_PLATFORM=offscreen VELKOR_PORT_MAP=links XDG_CONFIG_HOME=$work/config
mkdir -p "$work/config"

for fd in 0 1 2; do
  case $fd in
    0) "$gui" <&- & ;;
    1) "$gui" >&- & ;;
    2) "$gui" 2>&- & ;;
  esac
  program=$!
  target=""
  for _ in $(seq 100); do
    target=$(readlink "/proc/$program/fd/$fd" 2>/dev/null || true)
    [ "$target" = /dev/null ] && break
    sleep 0.1
  done
  if [ "$target" != /dev/null ]; then
    echo "descriptor $fd closed at the start: it holds '${target:-nothing}', not /dev/null"
    exit 1
  fi
  kill "$program"
  wait "$program" 2>/dev/null || true
  program=""
  echo "descriptor $fd closed at the start: /dev/null"
done
