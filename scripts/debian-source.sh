#!/bin/sh
# debian-source.sh PACKAGE WORK_DIR
#
# Fetches Debian's source package PACKAGE with apt-get source and unpacks it
# in WORK_DIR, through an apt configuration of its own: a deb-src entry for
# each Debian archive this machine's apt already uses, and its own lists,
# cache and state under WORK_DIR. The machine's apt configuration is read,
# never changed. Prints the unpacked tree's path.
#
# The tree is kept by source version: a later run that finds the same
# version reuses it, and one that cannot reach the archive reuses the newest
# tree it has. Of sqlite3 only its single-file sqlite3.c and sqlite3.h are
# kept, in amalgamation/ (made with tclsh), beside debian/.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 PACKAGE WORK_DIR" >&2
  exit 2
fi
package=$1
mkdir -p "$2"
work=$(cd "$2" && pwd)
me=$(basename "$0")
say() { echo "$me: $*" >&2; }

# One run at a time per work folder: the build may configure twice at once.
if [ -z "${VELKOR_SOURCE_LOCKED:-}" ] && command -v flock >/dev/null; then
  VELKOR_SOURCE_LOCKED=1 exec flock "$work/.lock" sh "$0" "$@"
fi

# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { say "no VERSION_CODENAME in /etc/os-release"; exit 1; }

# The machine's Debian archives as "URI SUITE KEYRING" lines: entries of
# type deb for the release, its updates and its security updates (not
# backports, whose newer sources the release does not ship), from one-line
# .list files and deb822 .sources files alike.
ours='function ours(suite) {
  return suite == rel || suite == rel "-updates" || suite == rel "-security"
}'
debian_archives() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' "$f" | awk -v rel="$codename" "$ours"'
      $1 != "deb" { next }
      {
        i = 2; key = "-"
        if ($i ~ /^\[/) {
          opts = ""
          while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) break; i++ }
          i++
          if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
        }
        uri = $i; suite = $(i + 1)
        if (ours(suite)) print uri, suite, key
      }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" "$ours"'
      function flush(   n, s, u, i, j, parts, suites) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          n = split(uris, parts, " ")
          s = split(suitelist, suites, " ")
          for (i = 1; i <= n; i++)
            for (j = 1; j <= s; j++)
              if (ours(suites[j]))
                print parts[i], suites[j], (key == "" ? "-" : key)
        }
        types = uris = suitelist = key = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        field = tolower($1); sub(/:$/, "", field)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suitelist = value
        else if (field == "signed-by") key = value
        else if (field == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
}

apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/state" \
  "$apt_dir/parts" "$apt_dir/preferences.d"
: >"$apt_dir/preferences"
debian_archives | sort -u | while read -r uri suite key; do
  if [ "$key" = - ]; then
    echo "deb-src $uri $suite main"
  else
    echo "deb-src [signed-by=$key] $uri $suite main"
  fi
done >"$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
  say "no Debian archive for $codename in /etc/apt/sources.list or /etc/apt/sources.list.d"
  exit 1
fi

# The machine's apt.conf (proxies, keyrings) stays in force; only what
# names the archives and where apt keeps its files is ours.
apt_options() {
  echo -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  echo -o Dir::Etc::sourceparts="$apt_dir/parts"
  echo -o Dir::Etc::preferences="$apt_dir/preferences"
  echo -o Dir::Etc::preferencesparts="$apt_dir/preferences.d"
  echo -o Dir::State="$apt_dir/state"
  echo -o Dir::State::lists="$apt_dir/lists"
  echo -o Dir::Cache="$apt_dir/cache"
  echo -o Dir::Cache::archives="$apt_dir/archives"
  echo -o Dir::Cache::pkgcache=
  echo -o Dir::Cache::srcpkgcache=
  echo -o APT::Sandbox::User=root
}
# shellcheck disable=SC2046
private_apt() { env LC_ALL=C apt-get -q $(apt_options) "$@"; }
# shellcheck disable=SC2046
private_apt_cache() { env LC_ALL=C apt-cache $(apt_options) "$@"; }

# The lists are read again once a day; a run without the archive keeps the
# ones it has.
stamp=$apt_dir/updated
if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ] ||
  ! cmp -s "$apt_dir/sources.list" "$apt_dir/sources.list.used"; then
  if private_apt update >"$apt_dir/update.log" 2>&1; then
    cp "$apt_dir/sources.list" "$apt_dir/sources.list.used"
    touch "$stamp"
  else
    say "apt-get update failed (see $apt_dir/update.log)"
  fi
fi

# The versions the entries list, highest first. A mirror may list a version
# whose files it does not hold: the next one is tried then.
listed=$(private_apt_cache showsrc "$package" 2>/dev/null |
  awk -v p="$package" '/^Package:/ { ours = ($2 == p) } ours && /^Version:/ { print $2 }')
versions=
while [ -n "$listed" ]; do
  top=
  for v in $listed; do
    if [ -z "$top" ] || dpkg --compare-versions "$v" gt "$top"; then top=$v; fi
  done
  versions="$versions $top"
  listed=$(for v in $listed; do [ "$v" = "$top" ] || echo "$v"; done)
done

version=
for v in $versions; do
  if [ -f "$work/${package}_$v/.velkor-ready" ]; then
    rm -rf "$work/download"
    echo "$work/${package}_$v"
    exit 0
  fi
  rm -rf "$work/download"
  mkdir -p "$work/download"
  if (cd "$work/download" &&
    private_apt source --download-only "$package=$v" >"$work/download.log" 2>&1); then
    version=$v
    break
  fi
  say "apt-get source $package=$v failed (see $work/download.log)"
done
if [ -z "$version" ]; then
  # shellcheck disable=SC2012  # the names are ours: PACKAGE_VERSION
  cached=$(ls -d "$work/$package"_*/ 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$cached" ] && [ -f "$cached/.velkor-ready" ]; then
    say "$package cannot be fetched: using the cached ${cached%/}"
    echo "${cached%/}"
    exit 0
  fi
  say "no source of $package could be fetched (see $apt_dir/update.log, $work/download.log)"
  exit 1
fi

tree=$work/${package}_$version
rm -rf "$tree" "$tree.part"
dsc=$(ls "$work/download"/*.dsc)
# Unpacked beside its tarballs, which dpkg-source would otherwise copy.
dpkg-source -x "$dsc" "$work/download/tree" >>"$work/download.log" 2>&1 ||
  { say "dpkg-source -x $dsc failed:"; cat "$work/download.log" >&2; exit 1; }
mv "$work/download/tree" "$tree.part"

case $package in
  sqlite3)
    # The tree has no amalgamation; its own makefile makes one, with tclsh
    # and small host tools built by the host's compiler.
    command -v tclsh >/dev/null || { say "tclsh is missing (Debian's tcl)"; exit 1; }
    mkdir -p "$tree.part/velkor-build"
    (cd "$tree.part/velkor-build" &&
      CC=cc ../configure --disable-tcl --disable-readline >configure.log 2>&1 &&
      make sqlite3.c >make.log 2>&1) ||
      { say "making sqlite3.c failed:"; tail -n 30 "$tree.part"/velkor-build/*.log >&2; exit 1; }
    mkdir "$tree.part/amalgamation"
    cp "$tree.part"/velkor-build/sqlite3.c "$tree.part"/velkor-build/sqlite3.h \
      "$tree.part"/src/sqlite3ext.h "$tree.part/amalgamation/"
    # The rest (tests, documents) is not needed again: 150 MB.
    find "$tree.part" -mindepth 1 -maxdepth 1 ! -name amalgamation ! -name debian \
      -exec rm -rf {} +
    ;;
esac

rm -rf "$work/download"
echo "$version" >"$tree.part/.velkor-version"
touch "$tree.part/.velkor-ready"
mv "$tree.part" "$tree"
echo "$tree"
