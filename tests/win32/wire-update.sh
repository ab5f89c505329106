#!/bin/sh
# wire-update.sh CHECK SIM N CODE ERASE_FROM -- PROGRAM [ARGS...]
# An update at 9600 baud against velkor-sim --wire-paced linked as COM<N>:
# writes a firmware file for CODE (erased from ERASE_FROM on, 0: not at
# all), runs the Windows PROGRAM under wine with every @FILE@ in its
# arguments replaced by that file's Windows path (and VELKOR_WIRE_FILE naming
# it), then has CHECK verify the image the simulator received and the line's
# silences.
set -u
check=$1 sim=$2 n=$3 code=$4 eraseFrom=$5
shift 5
[ "${1:-}" = "--" ] && [ $# -gt 1 ] || {
  echo "usage: $0 CHECK SIM N CODE ERASE_FROM -- PROGRAM [ARGS...]" >&2
  exit 2
}
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/wire.vkr
"$check" image "$code" "$eraseFrom" "$file" || exit 1
# Wine's drive Z: is the root; a path starting with "/" would read as an
# option to a Windows program.
dosFile=Z:$(printf '%s' "$file" | tr / '\\')
program=$1
shift
for arg in "$@"; do
  [ "$arg" = @FILE@ ] && arg=$dosFile
  set -- "$@" "$arg"
  shift
done
VELKOR_WIRE_FILE=$file sh "$(dirname "$0")/with-sim.sh" "$sim" "$n" "$dir/mcu.bin" \
  --code "$code" --rates 9600 --wire-paced --quiet --timing-out "$dir/timing.txt" \
  -- "$program" "$@" || exit 1
"$check" verify "$code" "$file" "$dir/mcu.bin" "$dir/timing.txt"
