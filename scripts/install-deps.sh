#!/usr/bin/env bash
# Installs the Debian 12 packages that Velkor Loader needs, when missing.
#   install-deps.sh run    what building and running the programs needs
#   install-deps.sh package  what scripts/package.sh needs
#   install-deps.sh test   everything the tests need (the default)
set -euo pipefail

run_packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev googletest
  libbenchmark-dev libcli11-dev libsqlite3-dev nlohmann-json3-dev libpq-dev libsodium-dev)
# clang-format for the format check of scripts/test.sh.
test_packages=("${run_packages[@]}" clang-format qt6-base-dev g++-mingw-w64-x86-64 wine wine64
  xvfb x11-utils x11-xserver-utils imagemagick clang libclang-rt-14-dev)
# The line records tests start PostgreSQL servers of their own from its
# initdb and pg_ctl.
test_packages+=(postgresql-15)
# The Debian and Windows packages: man pages, dependencies, the installer.
package_tools=(help2man dpkg-dev file nsis)
test_packages+=("${package_tools[@]}" lintian unzip)
# The Windows build's SQLite, libpq and libsodium come from Debian's source
# packages (scripts/debian-source.sh): dpkg-source unpacks them, SQLite's
# single-file form is made with tclsh, libsodium's configure with autoreconf.
test_packages+=(dpkg-dev tcl autoconf automake libtool)
# Signed firmware is tested against signatures of the real signing tool.
test_packages+=(minisign)
# The completion test runs the generated scripts in each shell, bash's
# through bash-completion, which loads them for a user.
test_packages+=(zsh fish bash-completion)
# The station page's tests: Debian's chromium driven from node (the npm
# packages are locked in tests/http/page and installed with npm ci), and a
# Prometheus of the test's own with its promtool. A machine whose node
# comes from elsewhere has its npm already, and Debian's npm would conflict.
http_packages=(chromium nodejs prometheus)
command -v npm >/dev/null || http_packages+=(npm)
test_packages+=("${http_packages[@]}")
# The QEMU guest of tests/vm (its kernel is fetched by the tests with apt-get
# download, never installed), without the recommended GUI and firmware.
vm_packages=(qemu-system-x86 busybox-static cpio)
# The arm64 cross build (the arm64 preset): Debian's cross compilers, the
# arm64 libraries through multiarch, and qemu-user for its tests.
arm64_packages=(crossbuild-essential-arm64 qemu-user libsqlite3-dev:arm64 libsodium-dev:arm64
  libgtest-dev:arm64
  libgmock-dev:arm64 libbenchmark-dev:arm64)
test_packages+=("${arm64_packages[@]}")

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" qt6-base-dev g++-mingw-w64-x86-64 "${package_tools[@]}"
    tcl autoconf automake libtool) ;;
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
# The arm64 libraries need arm64 in dpkg's architectures before the package
# lists are fetched; dpkg refuses the change while another dpkg holds its lock.
if [[ " ${missing[*]}" == *":arm64"* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  until log=$("${sudo[@]}" dpkg --add-architecture arm64 2>&1); do
    if ! grep -qi "lock" <<<"$log" || [ "$waited" -ge 600 ]; then
      printf '%s\n' "$log" >&2
      exit 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
  waited=0
fi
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
# Prometheus without its node exporter, another server on every address.
for p in "${missing[@]}"; do
  if [[ " ${vm_packages[*]} prometheus " == *" $p "* ]]; then lean+=("$p"); else plain+=("$p"); fi
done
# The tests start Prometheus servers of their own on 127.0.0.1: the system's
# one, which the package starts on :9090 for every address and enables, is
# kept from starting, and disabled where systemd runs.
policy=""
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nfor a in "$@"; do [ "$a" = prometheus ] && exit 101; done\nexit 0\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
# The tests need the server's programs only: no system cluster is made and
# started on the first install.
if [[ " ${missing[*]} " == *" postgresql-15 "* ]] && [ ! -d /etc/postgresql/15 ]; then
  "${sudo[@]}" mkdir -p /etc/postgresql-common/createcluster.d
  echo "create_main_cluster = false" |
    "${sudo[@]}" tee /etc/postgresql-common/createcluster.d/velkor-no-main-cluster.conf >/dev/null
fi
[ ${#plain[@]} -eq 0 ] || "${apt[@]}" install -y -qq "${plain[@]}"
[ ${#lean[@]} -eq 0 ] || "${apt[@]}" install -y -qq --no-install-recommends "${lean[@]}"
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
  "${sudo[@]}" systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
