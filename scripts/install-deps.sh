#!/usr/bin/env bash
# Installs the Debian 12 packages that Velkor Loader needs, when missing.
#   install-deps.sh run    what building and running the programs needs
#   install-deps.sh test   everything the tests need (the default)
set -euo pipefail

run_packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev googletest
  libbenchmark-dev libcli11-dev libsqlite3-dev nlohmann-json3-dev)
test_packages=("${run_packages[@]}" clang-format qt6-base-dev g++-mingw-w64-x86-64 wine wine64
  xvfb xauth x11-utils imagemagick socat)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
