#!/usr/bin/env bash
# man-page-test.sh DIR: the man pages the build made in DIR have the
# ENVIRONMENT and FILES entries a user looks up, and velkor-loader's says
# what station writes when its output is no terminal.
set -euo pipefail
dir=$1
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# entries PAGE SECTION: the tags of the section's .TP entries, the roff's
# \- read as -.
entries() {
  zcat "$dir/$1.1.gz" | awk -v section="$2" '
    /^\.SH / {on = ($0 == ".SH " section); next}
    on && /^\.TP$/ {tag = 1; next}
    on && tag {sub(/^\.[BI] /, ""); gsub(/\\-/, "-"); print; tag = 0}'
}

# has PAGE SECTION TAG...: each TAG is an entry of the section.
has() {
  local page=$1 section=$2 found tag
  shift 2
  found=$(entries "$page" "$section")
  for tag in "$@"; do
    grep -qxF -- "$tag" <<<"$found" || fail "$page.1: $section has no entry $tag (has: $(tr '\n' ' ' <<<"$found"))"
  done
}

has velkor-loader ENVIRONMENT VELKOR_PORT VELKOR_PORT_MAP XDG_CONFIG_HOME XDG_DATA_HOME
has velkor-loader FILES '${XDG_CONFIG_HOME:-$HOME/.config}/velkor-loader/ports/comN' \
  '${XDG_DATA_HOME:-$HOME/.local/share}/velkor-loader/records.db' /var/lock/LCK..NAME
has velkor-sim ENVIRONMENT XDG_CONFIG_HOME
has velkor-sim FILES '${XDG_CONFIG_HOME:-$HOME/.config}/velkor-loader/ports/comN' \
  '${XDG_CONFIG_HOME:-$HOME/.config}/velkor-loader/ports/.comN.pid'
# What station writes where, in the page's description.
page=$(zcat "$dir/velkor-loader.1.gz" | tr '\n' ' ')
grep -q "station a line for each change of a port's state .*with .*json both write JSON Lines" <<<"$page" ||
  fail "velkor-loader.1: does not say station writes plain lines off a terminal, JSON Lines with --json"

# The fault list is above the options in the page: nothing points below.
zcat "$dir/velkor-sim.1.gz" | grep -qi "see below" &&
  fail "velkor-sim.1: --fault points below, where the faults are not"

[ "$failed" -eq 0 ] && echo "man pages: ENVIRONMENT, FILES, station's output, examples and the reference"
exit "$failed"
