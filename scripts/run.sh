#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is needed, builds,
# and runs a real update of a sample image through velkor-loader into
# velkor-sim, the simulated controller on a virtual port.
#   scripts/run.sh [--gui]   (--gui opens the window where a display is present)
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The tests' dev build (build/dev), so a run and a test share one build.
build=$src/build/dev
gui=()
[ "${1:-}" = "--gui" ] && gui=(--gui)

if [ ${#gui[@]} -gt 0 ]; then
  "$src/scripts/install-deps.sh" test
else
  "$src/scripts/install-deps.sh" run
fi
(cd "$src" && cmake --preset dev >/dev/null)
targets=(--target velkor-loader --target velkor-sim)
[ ${#gui[@]} -gt 0 ] && targets+=(--target velkor-loader-gui)
(cd "$src" && cmake --build --preset dev -j "$(nproc)" "${targets[@]}")
exec "$src/scripts/demo.sh" "${gui[@]}" "$build"
