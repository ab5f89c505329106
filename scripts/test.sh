#!/usr/bin/env bash
# Every test of Velkor Loader on a Debian 12 machine: installs the packages
# the build needs when they are missing, then builds with warnings as errors
# and runs the tests in the dev and asan presets (build/dev, build/asan), the
# dev build's programs in QEMU guests with real serial drivers, the arm64
# cross build's command-line tests under qemu-user, the fuzz
# corpus in a clang build (build/fuzz), and the Windows programs under
# Wine (build/windows), then checks the packages.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
# The same locale whatever the machine has set (a minimal install has none):
# Wine needs a UTF-8 one to map non-ASCII file names. C.UTF-8 ships with libc.
export LC_ALL=C.UTF-8
unset LANGUAGE

"$src/scripts/install-deps.sh"

cd "$src"
echo "== Format check (.clang-format)"
find . \( -path './build*' -o -name '.*' ! -name . \) -prune -o \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror

# The QEMU guest tests (label vm) run on their own after the dev tests.
run_preset() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs" -LE '^vm$'
}

run_preset dev
# The programs against the real Linux serial drivers in QEMU guests, one at a
# time; skipped (and said so) where QEMU cannot run.
ctest --preset dev -L '^vm$'
# velkor-loader and velkor-sim cross-built for arm64, their tests under
# qemu-user, and their arm64 package (build/arm64).
"$src/scripts/test-arm64.sh" "$src"
run_preset asan
# The fuzz targets' corpus, under ASan and UBSan (a clang build of its own).
"$src/scripts/fuzz.sh" replay

if [ -x "$src/scripts/test-windows.sh" ]; then
  "$src/scripts/test-windows.sh" "$src" "$src/build/dev"
fi

# The packages, made with CPack from the dev and windows builds above and
# checked as a user gets them (scripts/test-packages.sh).
"$src/scripts/test-packages.sh" "$src/build/dev" "$src/build/windows"

echo "All tests passed."
