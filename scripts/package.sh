#!/usr/bin/env bash
# Builds every package of Velkor Loader into dist/:
#   velkor-loader_VERSION_amd64.deb, velkor-loader-gui_VERSION_amd64.deb
#       from the release preset (build/release);
#   velkor-loader-VERSION-windows-x64.zip and .exe (the installer)
#       from the windows preset without its tests (build/release-windows).
# Both build folders and dist/ are made afresh, so the packages always come
# from the sources as they are. Installs the Debian packages it needs first.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
"$src/scripts/install-deps.sh" package

cd "$src"
rm -rf build/release build/release-windows dist
cmake --preset release
cmake --build --preset release -j "$jobs"
cmake --preset windows -B build/release-windows -DBUILD_TESTING=OFF
cmake --build build/release-windows -j "$jobs"

mkdir dist
for build in build/release build/release-windows; do
  cpack --config "$build/CPackConfig.cmake" -B "$build/packages"
  find "$build/packages" -maxdepth 1 -type f -exec cp {} dist/ \;
done
count=$(find dist -type f | wc -l)
if [ "$count" -ne 4 ]; then
  echo "$0: expected 4 packages in dist/, made $count" >&2
  exit 1
fi
echo
ls -l dist
