#!/bin/sh
# with-sims.sh SIM DIR N[:SIM-ARGS] [N[:SIM-ARGS]...] -- PROGRAM [ARGS...]
# Starts one velkor-sim per N (its arguments split at spaces), keeping its
# image in DIR/comN.bin and what it logs in DIR/comN.log, links its terminal
# as COM<N> of $WINEPREFIX, runs the Windows PROGRAM under wine with
# VELKOR_TEST_COMS="N..." and VELKOR_SIM_DIR=DIR, then stops the simulators
# and removes the links.
set -u
sim=$1 dir=$2
shift 2
: "${WINEPREFIX:?WINEPREFIX must name the prepared test prefix}"
rm -rf "$dir"
mkdir -p "$dir"
pids='' links='' coms=''
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  # shellcheck disable=SC2086  # plain paths without spaces
  rm -f $links
}
trap cleanup EXIT
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  n=${1%%:*} args=
  [ "$n" = "$1" ] || args=${1#*:}
  shift
  out=$dir/com$n.pty
  # shellcheck disable=SC2086  # the simulator's arguments are plain words
  "$sim" $args --image-out "$dir/com$n.bin" >"$out" 2>"$dir/com$n.log" &
  pids="$pids $!"
  i=0
  while ! grep -q . "$out"; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 $! 2>/dev/null; then
      echo "velkor-sim of COM$n did not start:" >&2
      cat "$dir/com$n.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  pty=$(head -n 1 "$out")
  case $pty in
    /dev/pts/*) ;;
    *) echo "velkor-sim printed '$pty', not a pseudo-terminal" >&2; exit 1 ;;
  esac
  link=$WINEPREFIX/dosdevices/com$n
  ln -sfn "$pty" "$link"
  links="$links $link"
  coms="$coms $n"
done
[ $# -gt 1 ] || { echo "usage: $0 SIM DIR N[:SIM-ARGS]... -- PROGRAM [ARGS...]" >&2; exit 2; }
shift
VELKOR_TEST_COMS=${coms# } VELKOR_SIM_DIR=$dir wine "$@"
status=$?
if [ $status -ne 0 ]; then
  for n in $coms; do
    echo "velkor-sim log of COM$n:" >&2
    cat "$dir/com$n.log" >&2
  done
fi
exit $status
