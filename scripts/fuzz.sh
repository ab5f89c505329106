#!/usr/bin/env bash
# The fuzz targets (clang's libFuzzer). The replay runs them with ASan and
# UBSan (build/fuzz); fuzzing runs them without (build/fuzz-fast), several
# times faster (line about 2,750 executions a second against 290 before,
# file 2,250 against 310, port 11,100 against 1,200; fuzz/README.md has how
# they were measured). A failing input is worth replaying in the sanitizer
# build.
#   fuzz.sh replay                 build them and run every input of the
#                                  corpus in fuzz/corpus once (the test
#                                  command does this)
#   fuzz.sh TARGET [RUNS] [ARG...] fuzz TARGET (line, file or port) for RUNS
#                                  executions, 10000000 by default; ARGs go
#                                  to libFuzzer (e.g. -fork=2)
# New inputs go to build/fuzz-fast/corpus/TARGET, never into the tree; a
# failing input is saved as build/fuzz-fast/artifacts/TARGET-crash-...
# (replay it with build/fuzz/fuzz/velkor_fuzz_TARGET FILE after a replay
# build).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

usage() {
  echo "usage: $0 replay | $0 line|file|port [RUNS] [LIBFUZZER-ARG...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage

# build DIR SANITIZE: configures and builds the targets in DIR.
build() {
  cmake -S "$src" -B "$1" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELKOR_FUZZ=ON -DVELKOR_FUZZ_SANITIZE="$2" -DVELKOR_WERROR=ON >/dev/null
  cmake --build "$1" -j "$jobs"
}

target=$1
shift
case "$target" in
  replay)
    build "$src/build/fuzz" ON
    ctest --test-dir "$src/build/fuzz" --output-on-failure -j "$jobs" --timeout 600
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
out=$src/build/fuzz-fast
build "$out" OFF
mkdir -p "$out/corpus/$target" "$out/artifacts"
exec "$out/fuzz/velkor_fuzz_$target" -runs="$runs" -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/$target-" "$@" \
  "$out/corpus/$target" "$src/fuzz/corpus/$target"
