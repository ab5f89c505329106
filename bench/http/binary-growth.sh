#!/bin/sh
# binary-growth.sh BASE [SOURCE_DIR]
#
# What the HTTP views add to velkor-loader: builds it in the release preset
# at commit BASE (a detached worktree in a temporary folder) and in
# SOURCE_DIR (default: this checkout), strips both and prints their sizes
# and the difference in KB.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BASE [SOURCE_DIR]" >&2; exit 2; }
base=$1
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'git -C "$src" worktree remove --force "$work/base" 2>/dev/null || true; rm -rf "$work"' EXIT
git -C "$src" worktree add --detach "$work/base" "$base" >/dev/null
size_of() {
  (cd "$1" && cmake --preset release >/dev/null && cmake --build --preset release -j4 --target velkor-loader >/dev/null)
  strip -o "$work/stripped" "$1/build/release/frontends/cli/velkor-loader"
  stat -c %s "$work/stripped"
}
before=$(size_of "$work/base")
after=$(size_of "$src")
echo "velkor-loader at $base: $before bytes; now: $after bytes; grown by $(((after - before) / 1024)) KB"
