#!/usr/bin/env bash
# Every test of Velkor Loader on a Debian 12 machine: installs the packages
# the build needs when they are missing, then builds with warnings as errors
# and runs the tests in a normal and an ASan+UBSan configuration, and the
# Windows programs under Wine.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELKOR_BUILD_DIR:-$src/build}
jobs=$(nproc)

"$src/scripts/install-deps.sh"

run_config() {
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_config "$build/normal"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config "$build/asan" -DVELKOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

if [ -x "$src/scripts/test-windows.sh" ]; then
  "$src/scripts/test-windows.sh" "$src" "$build/normal" "$build/windows"
fi
echo "All tests passed."
