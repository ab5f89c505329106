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
# station's summary, in its section of the page.
page=$(zcat "$dir/velkor-loader.1.gz")
summary=$(awk '/^\.SS "velkor-loader station/ {on = 1; next} on && !/^\./ {print; exit}' <<<"$page")
grep -q 'a line per change off one, JSON Lines with .*json' <<<"$summary" ||
  fail "velkor-loader.1: station does not say it writes plain lines off a terminal, JSON Lines with --json"

# section PAGE NAME: the text of a section, the roff's \- read as -.
section() {
  zcat "$dir/$1.1.gz" | awk -v name="$2" '/^\.SH / {on = ($0 == ".SH " name || $0 == ".SH \"" name "\""); next} on' |
    sed 's/\\-/-/g'
}
examples=$(section velkor-loader EXAMPLES)
for command in update station records; do
  grep -q "^velkor-loader .*$command " <<<"$examples" || fail "velkor-loader.1: no example of $command"
done
grep -qF /usr/share/doc/velkor-loader/docs/command-line.md <<<"$(section velkor-loader 'SEE ALSO')" ||
  fail "velkor-loader.1: SEE ALSO does not name the JSON reference"

[ "$failed" -eq 0 ] && echo "man pages: ENVIRONMENT, FILES, station's output, examples and the reference"
exit "$failed"
