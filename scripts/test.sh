#!/usr/bin/env bash
# Every test of Velkor Loader on a Debian 12 machine: installs the packages
# the build needs when they are missing, then builds with warnings as errors
# and runs the tests in the dev and asan presets (build/dev, build/asan), and
# the Windows programs under Wine (build/windows).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$src/scripts/install-deps.sh"

cd "$src"
run_preset() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

run_preset dev
run_preset asan

if [ -x "$src/scripts/test-windows.sh" ]; then
  "$src/scripts/test-windows.sh" "$src" "$src/build/dev"
fi
echo "All tests passed."
