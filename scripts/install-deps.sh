#!/usr/bin/env bash
# Installs the Debian 12 packages that Velkor Loader needs, when missing.
#   install-deps.sh run    what building and running the programs needs
#   install-deps.sh package  what scripts/package.sh needs
#   install-deps.sh test   everything the tests need (the default)
set -euo pipefail

run_packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev googletest
  libbenchmark-dev libcli11-dev libsqlite3-dev nlohmann-json3-dev)
# clang-format for the format check of scripts/test.sh.
test_packages=("${run_packages[@]}" clang-format qt6-base-dev g++-mingw-w64-x86-64 wine wine64
  xvfb x11-utils x11-xserver-utils imagemagick clang libclang-rt-14-dev)
# The Debian and Windows packages: man pages, dependencies, the installer.
package_tools=(help2man dpkg-dev file nsis)
test_packages+=("${package_tools[@]}" lintian unzip)
# The completion test runs the generated zsh and fish scripts.
test_packages+=(zsh fish)
# The QEMU guest of tests/vm (its kernel is fetched by the tests with apt-get
# download, never installed), without the recommended GUI and firmware.
vm_packages=(qemu-system-x86 busybox-static cpio)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" qt6-base-dev g++-mingw-w64-x86-64 "${package_tools[@]}") ;;
  test) packages=("${test_packages[@]}" "${vm_packages[@]}") ;;
  *) echo "usage: $0 [run|package|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Root installs directly (a minimal machine or a container has no sudo).
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "$0: missing packages: ${missing[*]}; run as root or install sudo" >&2
    exit 1
  fi
  sudo=(sudo)
fi
# Waits for another apt or dpkg to finish instead of failing on its lock.
# The option covers dpkg's lock; apt-get update takes the package lists'
# lock without waiting, so its run is repeated while that lock is held.
apt=("${sudo[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
waited=0
until log=$("${apt[@]}" update -qq 2>&1); do
  if ! grep -q "Could not get lock" <<<"$log" || [ "$waited" -ge 600 ]; then
    printf '%s\n' "$log" >&2
    exit 1
  fi
  [ "$waited" -gt 0 ] || echo "$0: waiting for another apt to finish" >&2
  sleep 5
  waited=$((waited + 5))
done
plain=()
lean=()
for p in "${missing[@]}"; do
  if [[ " ${vm_packages[*]} " == *" $p "* ]]; then lean+=("$p"); else plain+=("$p"); fi
done
[ ${#plain[@]} -eq 0 ] || "${apt[@]}" install -y -qq "${plain[@]}"
[ ${#lean[@]} -eq 0 ] || "${apt[@]}" install -y -qq --no-install-recommends "${lean[@]}"
