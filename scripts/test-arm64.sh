#!/usr/bin/env bash
# test-arm64.sh SOURCE_DIR
#
# Cross-builds velkor-loader and velkor-sim for arm64 (the arm64 preset, in
# SOURCE_DIR/build/arm64), runs their command-line and velkor-sim tests under
# qemu-user, then makes and checks the arm64 package (scripts/test-packages.sh
# --arm64). The tests' own programs start the built ones through qemu-aarch64.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

cd "$src"
cmake --preset arm64
cmake --build --preset arm64 -j "$jobs"

# What qemu-user cannot stand in for: a shell or another program of the
# build machine starting an arm64 program (the kernel runs it only through
# binfmt, which a container lacks), a look at the program's /proc entries
# (they show qemu), sub-millisecond timings (the emulator's speed), and a
# forked copy of the test or of a station, its workers (qemu-user's forked
# child spins before it runs). serve loads libpq, which the arm64 libraries
# here leave out.
skip=(
  'Messages\.ServerPasswordLeavesTheProcessArguments$'
  'Messages\.ServeRefusesAPortThatAnotherPageHolds$'
  'Cli\.NoAccessExplainsTheDialoutGroup$'
  'Faults\.ACrashingTestLeavesNoVelkorSimBehind$'
  'Signed\.StationChecksOnceBeforeItsWorkersAndRecordsTheKey$'
  'Faults\.ClosedOutputPipeLetsTheUpdateFinish$'
  'Faults\.TraceThatCannotBeKeptIsRefused$'
  'Faults\.TraceFailingMidwayEndsWithAnError$'
  '^EachStandardDescriptor/ClosedDescriptor\.'
  '^Controllers/EchoLine\.RtsDropsWithinAMillisecondOfTheEcho/'
  '^Program\.TakesOverTheLinkOfADeadSimulatorOnly$'
  # Minutes each at 9600 baud; the dev build runs them.
  '^Families/WirePaced\.'
)
exclude=$(
  IFS='|'
  echo "${skip[*]}"
)
for dir in tests/cli tests/sim; do
  ctest --test-dir "build/arm64/$dir" -j "$jobs" --output-on-failure --timeout 120 \
    -LE '^(vm|slow)$' -E "$exclude"
done

"$src/scripts/test-packages.sh" --arm64 "$src/build/arm64"
