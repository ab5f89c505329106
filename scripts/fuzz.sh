#!/usr/bin/env bash
# The fuzz targets (clang's libFuzzer). The replay runs them with ASan and
# UBSan (build/fuzz); fuzzing runs them without (build/fuzz-fast), with
# coverage only on the code under test: one process makes about 9,000 to
# 10,500 executions a second of line (4,600 to 6,200 before), 6,500 to 7,700
# of file (3,700) and 25,000 to 29,000 of port (18,000 to 20,000);
# fuzz/README.md has how they were measured. A failing input is worth
# replaying in the sanitizer build.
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
schedule=()
case "$target" in
  replay)
    build "$src/build/fuzz" ON
    ctest --test-dir "$src/build/fuzz" --output-on-failure -j "$jobs" --timeout 600
    exit 0
    ;;
  line | port) max_len=4096 ;;
  file)
    max_len=70000  # the largest firmware file is 65536 bytes
    # The entropic schedule's bookkeeping costs this target about 15% of its
    # executions, and in 5 minutes it found nothing the plain one did not.
    schedule=(-entropic=0)
    ;;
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
  -artifact_prefix="$out/artifacts/$target-" "${schedule[@]}" "$@" \
  "$out/corpus/$target" "$src/fuzz/corpus/$target"
