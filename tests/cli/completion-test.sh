#!/usr/bin/env bash
# completion-test.sh DIR PROGRAM...: the completion scripts the build made in
# DIR (bash/PROGRAM, zsh/_PROGRAM, fish/PROGRAM.fish) are valid, and for the
# program and each of its commands they offer exactly the options its --help
# lists: bash and fish as they complete a word, zsh by the specifications
# its completion function hands to _arguments. Then what bash completes
# after an option that takes a port or a file, and for a command's operand.
set -euo pipefail
export LC_ALL=C
dir=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fish keeps its settings and history there.
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# help_options PROGRAM [COMMAND]: the options the help lists ("  -p,--port
# PORT  text"), one a line.
help_options() {
  local help
  # Read whole: awk stops early, and a program writing into a closed pipe
  # would fail the test.
  help=$("$@" --help)
  awk '
    /^Options:$/ {on = 1; next}
    on && /^$/ {exit}
    on && /^  -/ {n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i]}' <<<"$help" |
    sort -u
}

# help_commands PROGRAM: the commands its help lists.
help_commands() {
  local help
  help=$("$1" --help)
  awk '/^Subcommands:$/ {on = 1; next} on && !/^  / {exit} on {print $1}' <<<"$help"
}

# bash_complete SCRIPT WORD...: what the function SCRIPT registers for the
# first word offers for the last word.
bash_complete() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    function=$(complete -p "$1" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
    [ -n "$function" ] || { echo "no completion function for $1" >&2; exit 1; }
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}

# fish_complete SCRIPT LINE: what fish offers at the end of LINE.
fish_complete() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$1" "$2" | cut -f1
}

# zsh_options SCRIPT [COMMAND]: the options in the specifications the
# completion function gives _arguments for COMMAND (a stand-in _arguments
# records them and sends the function on to COMMAND).
zsh_options() {
  zsh -f -c '
    _arguments() { print -rl -- "$@" >|"$specs"; state=${command:+args}; words=($command) }
    _describe() { : }
    specs=$1 command=$3
    source "$2"' _ "$work/specs" "$1" "${2:-}"
  # "(-p --port)-p[text]:PORT:action", "*--fault[text]:..." and operands
  # (":FILE:_files"); the letters before the first option's own are
  # _arguments' own options.
  sed -n 's/^\(([^)]*)\)\{0,1\}\*\{0,1\}\(--\{0,1\}[A-Za-z0-9][A-Za-z0-9-]*\)\[.*/\2/p' \
    "$work/specs" | sort -u
}

# same WHAT EXPECTED OFFERED: the two sets of words are equal.
same() {
  local missing extra
  missing=$(comm -23 <(sort -u <<<"$2") <(sort -u <<<"$3") | tr '\n' ' ')
  extra=$(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3") | tr '\n' ' ')
  [ -z "$missing$extra" ] || fail "$1: not offered: ${missing:-none}; offered but not in --help: ${extra:-none}"
}

for program in "$@"; do
  name=$(basename "$program")
  bash_script=$dir/bash/$name
  zsh_script=$dir/zsh/_$name
  fish_script=$dir/fish/$name.fish
  bash -n "$bash_script" || fail "$bash_script: not valid bash"
  zsh -n "$zsh_script" || fail "$zsh_script: not valid zsh"
  fish --no-execute "$fish_script" || fail "$fish_script: not valid fish"

  commands=$(help_commands "$program")
  [ -n "$commands" ] || fail "$name --help lists no commands"
  for command in "" $commands; do
    what="$name${command:+ $command}"
    expected=$(help_options "$program" $command)
    [ -n "$expected" ] || fail "$what --help lists no options"
    same "bash: $what -" "$expected" "$(bash_complete "$bash_script" "$name" $command -)"
    same "fish: $what -" "$expected" "$(fish_complete "$fish_script" "$name${command:+ $command} -")"
    same "zsh: $what" "$expected" "$(zsh_options "$zsh_script" "$command")"
  done
  # The program's words: its commands, and its options once no letter is typed.
  same "bash: $name ''" "$commands
$(help_options "$program")" "$(bash_complete "$bash_script" "$name" '')"
  same "fish: $name ''" "$commands" "$(fish_complete "$fish_script" "$name ")"
done

# What velkor-loader's bash completion offers for values and operands.
loader=$dir/bash/velkor-loader
touch "$work/fw.vkr" "$work/trace.txt"
mkdir "$work/sub"
offered=$(bash_complete "$loader" velkor-loader update "$work/fw.vkr" --)
same "bash: velkor-loader update FILE --" "$(help_options "$1" update | grep -e '^--')" "$offered"
offered=$(bash_complete "$loader" velkor-loader update "$work/fw.vkr" --port COM1)
grep -qx COM17 <<<"$offered" || fail "update --port COM1: COM17 not offered"
grep -qvx 'COM1[0-9]*' <<<"$offered" && fail "update --port COM1: offers more than COM1..: $offered"
for word in usb: serial: /dev/tty; do
  grep -qx -- "$word" <<<"$(bash_complete "$loader" velkor-loader version -p '')" ||
    fail "version -p: $word not offered"
done
grep -qx "$work/fw.vkr" <<<"$(bash_complete "$loader" velkor-loader check "$work/f")" ||
  fail "check: the firmware file not offered"
# The trace's value after the command too: the parser takes it there.
for words in "--trace $work/t" "update $work/fw.vkr --trace $work/t"; do
  # shellcheck disable=SC2086
  grep -qx "$work/trace.txt" <<<"$(bash_complete "$loader" velkor-loader $words)" ||
    fail "velkor-loader $words: the file not offered"
done
# A value is no command: the word after --trace named "update" is a file.
offered=$(bash_complete "$loader" velkor-loader --trace update -)
same "bash: velkor-loader --trace update -" "$(help_options "$1")" "$offered"
grep -qx "$work/sub" <<<"$(bash_complete "$dir/bash/velkor-sim" velkor-sim make-image --out "$work/s")" ||
  fail "velkor-sim make-image --out: the folder not offered"

[ "$failed" -eq 0 ] && echo "completion: bash, zsh and fish offer what --help lists"
exit "$failed"
