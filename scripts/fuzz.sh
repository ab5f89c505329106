#!/usr/bin/env bash
# The fuzz targets (clang's libFuzzer with ASan and UBSan), built in
# build/fuzz.
#   fuzz.sh replay                 build them and run every input of the
#                                  corpus in fuzz/corpus once (the test
#                                  command does this)
#   fuzz.sh TARGET [RUNS] [ARG...] fuzz TARGET (line, file or port) for RUNS
#                                  executions, 10000000 by default; ARGs go
#                                  to libFuzzer (e.g. -fork=2)
# New inputs go to build/fuzz/corpus/TARGET, never into the tree; a failing
# input is saved as build/fuzz/artifacts/TARGET-crash-... (replay it with
# build/fuzz/fuzz/velkor_fuzz_TARGET FILE).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/fuzz
jobs=$(nproc)

usage() {
  echo "usage: $0 replay | $0 line|file|port [RUNS] [LIBFUZZER-ARG...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage

cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELKOR_FUZZ=ON -DVELKOR_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

target=$1
shift
case "$target" in
  replay)
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
    exit 0
    ;;
  line | port) max_len=4096 ;;
  file) max_len=70000 ;;  # the largest firmware file is 65536 bytes
  *) usage ;;
esac
runs=10000000
if [ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
mkdir -p "$build/corpus/$target" "$build/artifacts"
exec "$build/fuzz/velkor_fuzz_$target" -runs="$runs" -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/$target-" "$@" \
  "$build/corpus/$target" "$src/fuzz/corpus/$target"
