#!/bin/sh
# mingw-libsodium.sh SOURCE_TREE OUT_DIR CC
#
# Builds libsodium for Windows with the MinGW-w64 compiler CC, from
# Debian's source package (scripts/debian-source.sh libsodium), which is
# the upstream tree without its generated configure: autoreconf makes it in
# a copy, so the unpacked tree stays as Debian ships it. Leaves in OUT_DIR
# the static lib/libsodium.a and include/ with sodium.h; code that links it
# defines SODIUM_STATIC.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 SOURCE_TREE OUT_DIR CC" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
out=$2
cc=$3
me=$(basename "$0")
mkdir -p "$(dirname "$out")"
# One build at a time for OUT_DIR: two build trees may share it.
if [ -z "${VELKOR_SODIUM_LOCKED:-}" ] && command -v flock >/dev/null; then
  VELKOR_SODIUM_LOCKED=1 exec flock "$out.lock" sh "$0" "$@"
fi
# Built meanwhile by the other tree, with this script.
if [ -f "$out/include/sodium.h" ] &&
  [ -n "$(find "$out/lib/libsodium.a" -newer "$0" 2>/dev/null)" ]; then
  exit 0
fi
triple=$(basename "$cc" | sed 's/-gcc.*//')
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

rm -rf "$out.part"
mkdir -p "$out.part"
build=$out.part/build
cp -a "$src" "$build"
fail() {
  echo "$me: $1 failed:" >&2
  tail -n 40 "$build/$2" >&2
  exit 1
}
# A make of its own, not a part of the caller's.
unset MAKEFLAGS MFLAGS MAKELEVEL
(cd "$build" && autoreconf -fi >autoreconf.log 2>&1) || fail autoreconf autoreconf.log
prefix=$(cd "$out.part" && pwd)
(cd "$build" && ./configure --host="$triple" CC="$cc" --disable-shared --enable-static \
  --disable-dependency-tracking --prefix="$prefix" >configure.log 2>&1) || fail configure configure.log
(cd "$build" && make -j"$jobs" >make.log 2>&1 && make install >>make.log 2>&1) || fail make make.log
rm -rf "$build" "$prefix/lib/pkgconfig" "$prefix/lib/libsodium.la" "$out"
mv "$out.part" "$out"
