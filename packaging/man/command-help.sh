#!/bin/sh
# Feeds help2man the help of the program $VELKOR_MAN_PROGRAM.
#   command-help.sh --help      the program's description, usage and options,
#                               then each command with the options it takes,
#                               then the "Exit status:" paragraph as a section
#   command-help.sh --version   the program's own --version
#   command-help.sh --include FILE
#                               a help2man include file: FILE, then the other
#                               closing paragraphs of the help added to the
#                               DESCRIPTION, indented tables kept as they are
#                               (the examples are FILE's own section)
set -eu
prog=$VELKOR_MAN_PROGRAM
help=$("$prog" --help)

# The help up to the end of its option and command lists; a command's help
# ends there too, before the program's closing paragraphs it repeats.
lists() {
  awk '
    /^(Options|Positionals|Subcommands):$/ || /^\[Option Group: / {print; next}
    /^$/ || /^ / || NR <= 2 {print; next}
    {exit}'
}

case ${1:-} in
  --version)
    exec "$prog" --version
    ;;
  --help)
    printf '%s\n' "$help" | lists
    commands=$(printf '%s\n' "$help" |
      awk '/^Subcommands:$/ {on = 1; next} on && !/^ / {exit} on && /^  [^ ]/ {print $1}')
    if [ -n "$commands" ]; then
      printf '\n*Commands*\n\n'
      for command in $commands; do
        "$prog" "$command" --help | lists | awk '
          NR == 1 {summary = $0; next}
          /^Usage: / {sub(/^Usage: /, ""); print $0 ":"; print "  " summary; next}
          /^(Options|Positionals):$/ || /^  -h,--help / {next}
          {print}'
      done
    fi
    printf '%s\n' "$help" | awk '
      /^Exit status:$/ {print ""; print "*Exit status*"; print ""; on = 1; next}
      on && /^$/ {exit}
      on {print}'
    ;;
  --include)
    cat "$2"
    printf '%s\n' "$help" | awk '
      function roff(line) {
        gsub(/\\/, "\\e", line)
        sub(/^[.'"'"']/, "\\\\\\&&", line)
        return line
      }
      function flush(   i, indented) {
        if (n > 0 && para[1] !~ /^(Exit status|Examples):$/) {
          if (!described) { print "[>DESCRIPTION]"; described = 1 }
          indented = 0
          for (i = 1; i <= n; i++) if (para[i] ~ /^ /) indented = 1
          print ".PP"
          if (indented) print ".nf"
          for (i = 1; i <= n; i++) print roff(para[i])
          if (indented) print ".fi"
        }
        n = 0
      }
      !closing && (/^(Options|Positionals|Subcommands):$/ || /^\[Option Group: / || /^$/ || /^ / || NR <= 2) {next}
      {closing = 1}
      /^$/ {flush(); next}
      {para[++n] = $0}
      END {flush()}'
    ;;
  *)
    echo "usage: $0 --help | --version | --include FILE" >&2
    exit 2
    ;;
esac
