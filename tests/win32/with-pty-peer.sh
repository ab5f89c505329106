#!/bin/sh
# with-pty-peer.sh [--odd-rate] PEER N PROGRAM [ARGS...]: links a
# velkor-pty-peer terminal (started with --odd-rate when given) as COM<N> of
# $WINEPREFIX, runs the Windows PROGRAM under wine with VELKOR_TEST_COM=N,
# then stops the peer (which removes its link).
set -u
peerArgs=
if [ "${1:-}" = --odd-rate ]; then
  peerArgs=--odd-rate
  shift
fi
peer=$1 n=$2
shift 2
: "${WINEPREFIX:?WINEPREFIX must name the prepared test prefix}"
link=$WINEPREFIX/dosdevices/com$n
out=$(mktemp)
# shellcheck disable=SC2086  # no argument, or one plain word
"$peer" $peerArgs --link "$link" >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
i=0
while [ ! -s "$out" ]; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
    echo "velkor-pty-peer did not start" >&2
    exit 1
  fi
  sleep 0.05
done
VELKOR_TEST_COM=$n wine "$@"
