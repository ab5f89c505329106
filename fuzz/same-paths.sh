#!/usr/bin/env bash
# same-paths.sh TARGET-PROGRAM CORPUS: the inputs of CORPUS take the same
# paths when the window idles on to the next arrival as when it idles 1 ms
# at a time: the same outcomes, status texts and virtual times at their end.
set -euo pipefail
program=$1
corpus=$2
# A line per run (libFuzzer also runs an empty input); its order within a
# size is not fixed.
traces() {
  "$program" -runs=0 "$corpus" 2>&1 | grep '^velkor fuzz: ' | sort
}
stepped=$(VELKOR_FUZZ_TRACE=1 VELKOR_FUZZ_WINDOW_IDLE=1 traces)
jumped=$(VELKOR_FUZZ_TRACE=1 traces)
inputs=$(find "$corpus" -type f | wc -l)
if [ "$(grep -c . <<<"$stepped")" -lt "$inputs" ]; then
  echo "expected a trace for each of the $inputs inputs, got:" >&2
  echo "$stepped" >&2
  exit 1
fi
if [ "$stepped" != "$jumped" ]; then
  diff <(echo "$stepped") <(echo "$jumped") >&2 || true
  exit 1
fi
