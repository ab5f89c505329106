#!/bin/sh
# with-sim.sh SIM N IMAGE [SIM-ARGS...] -- PROGRAM [ARGS...]
# Starts velkor-sim (keeping its image in IMAGE), links its terminal as
# COM<N> of $WINEPREFIX, runs the Windows PROGRAM under wine with
# VELKOR_TEST_COM=N and VELKOR_SIM_IMAGE=IMAGE, then stops the simulator and
# removes the link.
set -u
sim=$1 n=$2 image=$3
shift 3
simargs=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  simargs="$simargs $1"
  shift
done
[ $# -gt 1 ] || { echo "usage: $0 SIM N IMAGE [SIM-ARGS...] -- PROGRAM [ARGS...]" >&2; exit 2; }
shift
: "${WINEPREFIX:?WINEPREFIX must name the prepared test prefix}"
link=$WINEPREFIX/dosdevices/com$n
out=$(mktemp)
log=$(mktemp)
rm -f "$image"
# shellcheck disable=SC2086  # the simulator's arguments are plain words
"$sim" $simargs --image-out "$image" >"$out" 2>"$log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$link" "$out" "$log"' EXIT
i=0
while ! grep -q . "$out"; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
    echo "velkor-sim did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
pty=$(head -n 1 "$out")
case $pty in
  /dev/pts/*) ;;
  *) echo "velkor-sim printed '$pty', not a pseudo-terminal" >&2; exit 1 ;;
esac
ln -sfn "$pty" "$link"
VELKOR_TEST_COM=$n VELKOR_SIM_IMAGE=$image wine "$@"
status=$?
[ $status -eq 0 ] || { echo "velkor-sim log:" >&2; cat "$log" >&2; }
exit $status
