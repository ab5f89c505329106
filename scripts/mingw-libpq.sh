#!/bin/sh
# mingw-libpq.sh SOURCE_TREE OUT_DIR CC
#
# Builds PostgreSQL's client library for Windows with the MinGW-w64 compiler
# CC, from a PostgreSQL source tree (scripts/debian-source.sh postgresql-15):
# only src/port, src/common and src/interfaces/libpq, without OpenSSL,
# GSSAPI, LDAP, zlib or readline. Leaves in OUT_DIR the static libraries
# libvelkor_pq.a, libpgcommon_shlib.a and libpgport_shlib.a (link them in
# that order, then ws2_32, secur32 and shell32) and include/ with libpq-fe.h.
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
if [ -z "${VELKOR_LIBPQ_LOCKED:-}" ] && command -v flock >/dev/null; then
  VELKOR_LIBPQ_LOCKED=1 exec flock "$out.lock" sh "$0" "$@"
fi
# Built meanwhile by the other tree, with this script.
if [ -f "$out/include/libpq-fe.h" ] &&
  [ -n "$(find "$out/libvelkor_pq.a" -newer "$0" 2>/dev/null)" ]; then
  exit 0
fi
triple=$(basename "$cc" | sed 's/-gcc.*//')
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

rm -rf "$out.part"
mkdir -p "$out.part/build"
build=$out.part/build
fail() {
  echo "$me: $1 failed:" >&2
  tail -n 40 "$build/$2" >&2
  exit 1
}
(cd "$build" && "$src/configure" --host="$triple" CC="$cc" --without-readline --without-zlib \
  --without-icu --without-openssl --without-gssapi --without-ldap --disable-nls \
  >configure.log 2>&1) || fail configure configure.log
# A make of its own, not a part of the caller's; the generated headers come
# first, or the parallel make compiles against them before they exist.
unset MAKEFLAGS MFLAGS MAKELEVEL
make -C "$build/src/backend" generated-headers >"$build/make.log" 2>&1 || fail make make.log
make -C "$build/src/interfaces/libpq" -j"$jobs" >>"$build/make.log" 2>&1 || fail make make.log

# On Windows the library's own libpq.a only imports libpq.dll: the objects
# are archived anew, without the DLL's version resource.
# Its own few pthread functions (a DLL keeps them inside) would clash with
# the ones the C++ runtime's threads use, so they are renamed in its objects.
archive=$(cd "$out.part" && pwd)/libvelkor_pq.a
renames=$build/pthread-renames
for f in pthread_self pthread_setspecific pthread_getspecific pthread_mutex_init \
  pthread_mutex_lock pthread_mutex_unlock; do
  echo "$f velkor_pq_$f"
done >"$renames"
(cd "$build/src/interfaces/libpq" && rm -f win32ver.o &&
  for o in ./*.o; do "$triple-objcopy" --redefine-syms="$renames" "$o"; done &&
  "$triple-ar" crs "$archive" ./*.o)
cp "$build/src/common/libpgcommon_shlib.a" "$build/src/port/libpgport_shlib.a" "$out.part/"
mkdir "$out.part/include"
cp "$src/src/interfaces/libpq/libpq-fe.h" "$src/src/include/postgres_ext.h" \
  "$build/src/include/pg_config_ext.h" "$out.part/include/"
rm -rf "$build" "$out"
mv "$out.part" "$out"
