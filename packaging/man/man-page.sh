#!/bin/sh
# man-page.sh PROGRAM INCLUDE NAME OUT [VERSION]
# Writes the man page OUT of PROGRAM with help2man, from the program's help
# and its commands' (command-help.sh), with INCLUDE added. VERSION stands in
# for a program whose --version option means something else.
set -eu
[ $# -ge 4 ] || { echo "usage: $0 PROGRAM INCLUDE NAME OUT [VERSION]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
VELKOR_MAN_PROGRAM=$1
export VELKOR_MAN_PROGRAM
include=$4.h2m
trap 'rm -f "$include"' EXIT
"$here/command-help.sh" --include "$2" >"$include"
set -- --no-info --name="$3" --include="$include" --output="$4" ${5:+--version-string="$(basename "$1") $5"}
help2man "$@" "$here/command-help.sh"
