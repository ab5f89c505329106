#!/usr/bin/env bash
# completion-test.sh SHELL DIR MACHINE PROGRAM...: the SHELL (bash, zsh or
# fish) completion scripts that the build made in DIR (bash/PROGRAM,
# zsh/_PROGRAM, fish/PROGRAM.fish), completed as that shell completes a word
# for a user: for each program and each of its commands the options its
# parser takes there, and no other; then the values: the ports velkor-loader
# lists now (on the fake machine MACHINE), files for FILE and PATH, today's
# date for --since, velkor-sim's faults and controller codes.
# Exits 77, which ctest counts as skipped, when SHELL is not installed.
set -euo pipefail
export LC_ALL=C
shell=$1
dir=$2
machine=$3
shift 3
if ! command -v "$shell" >/dev/null; then
  echo "SKIPPED: $shell is not installed, so its completion cannot be tried"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The shells keep settings and history there; the programs find no links.
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
unset VELKOR_PORT_MAP VELKOR_PORT
# The completion asks the program for the ports: the one under test, on the
# fake machine, whose devices are plain files that nothing opens.
export VELKOR_TEST_DEVICE_ROOT=$machine
for program in "$@"; do PATH=$(dirname "$program"):$PATH; done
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
  awk '/^Subcommands:$/ {on = 1; next} on && !/^  / {exit} on && /^  [^ ]/ {print $1}' <<<"$help"
}

# offers WORD...: what the shell offers for the last word (empty for a new
# word) of a command line, one a line.
offers() {
  local name=$1 line
  line=$(printf '%s ' "$@")
  line=${line% }
  case $shell in
    bash)
      # With bash-completion, which loads the script for a user, the words
      # are split as bash splits them, at a colon too.
      bash --norc --noprofile -c '
        common=/usr/share/bash-completion/bash_completion
        [ ! -f "$common" ] || source "$common"
        source "$1" || exit 1
        shift
        function=$(complete -p "$1" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
        [ -n "$function" ] || { echo "no completion function for $1" >&2; exit 1; }
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMP_WORDS=()
        for word in "$@"; do
          if [ -f "$common" ] && [[ $word == *:* ]]; then
            while [[ $word == *:* ]]; do
              [ -z "${word%%:*}" ] || COMP_WORDS+=("${word%%:*}")
              COMP_WORDS+=(:)
              word=${word#*:}
            done
            [ -z "$word" ] || COMP_WORDS+=("$word")
          else
            COMP_WORDS+=("$word")
          fi
        done
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$dir/bash/$name" "$@"
      ;;
    fish)
      fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/fish/$name.fish" "$line" | cut -f1
      ;;
    zsh)
      # A real interactive zsh on a pseudo-terminal, a Tab typed at the end
      # of the line; compadd also notes each match it is given.
      : >"$work/zsh-offered"
      VELKOR_ZSH_DIR=$dir/zsh VELKOR_ZSH_OUT=$work/zsh-offered zsh -f -c '
        zmodload zsh/zpty
        zpty z zsh -f -i
        zpty -w z "source ${(q)1}"
        zpty -w -n z "$2"$'"'"'\t'"'"'
        for i in {1..100}; do
          grep -qx "<<end>>" $VELKOR_ZSH_OUT && break
          sleep 0.05
        done
        zpty -d z' _ "$work/zsh-setup" "$line"
      grep -qx '<<end>>' "$work/zsh-offered" || echo "zsh did not complete '$line'" >&2
      sed -n 's/^<<\(.*\)>>$/\1/p' "$work/zsh-offered" | grep -vx end || true
      ;;
  esac
}
cat >"$work/zsh-setup" <<'EOF'
PS1='' RPROMPT='' LISTMAX=100000
fpath=($VELKOR_ZSH_DIR $fpath)
autoload -Uz compinit && compinit -u -D
compadd() {
  # Matches only asked for into an array or tested are not offered.
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits
  builtin compadd -A hits "$@"
  local hit
  for hit in $hits; do print -r -- "<<$hit>>" >>$VELKOR_ZSH_OUT; done
  builtin compadd "$@"
}
velkor_complete() {
  comppostfuncs=(velkor_completed)
  _complete
}
velkor_completed() { print -r -- "<<end>>" >>$VELKOR_ZSH_OUT }
zstyle ':completion:*' completer velkor_complete
bindkey '^I' complete-word
EOF

# same WHAT EXPECTED OFFERED: the two sets of words are equal.
same() {
  local missing extra
  missing=$(comm -23 <(sort -u <<<"$2") <(sort -u <<<"$3") | tr '\n' ' ')
  extra=$(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3") | tr '\n' ' ')
  [ -z "$missing$extra" ] || fail "$shell: $1: not offered: ${missing:-none}; offered but not taken: ${extra:-none}"
}

# offers_file WHAT FILE WORD...: FILE is offered (zsh gives its name alone).
offers_file() {
  local what=$1 file=$2
  shift 2
  # A folder may come with its slash.
  grep -qxE -e "($file|${file##*/})/?" <<<"$(offers "$@")" || fail "$shell: $what: $file not offered"
}

# A program whose commands take the program's own options after them too.
takes_program_options() { [ "$(basename "$1")" = velkor-loader ]; }

for program in "$@"; do
  name=$(basename "$program")
  case $shell in
    bash) bash -n "$dir/bash/$name" || fail "$dir/bash/$name: not valid bash" ;;
    zsh) zsh -n "$dir/zsh/_$name" || fail "$dir/zsh/_$name: not valid zsh" ;;
    fish) fish --no-execute "$dir/fish/$name.fish" || fail "$dir/fish/$name.fish: not valid fish" ;;
  esac
  commands=$(help_commands "$program")
  [ -n "$commands" ] || fail "$name --help lists no commands"
  program_options=$(help_options "$program")
  for command in "" $commands; do
    what="$name${command:+ $command}"
    expected=$(help_options "$program" $command)
    [ -n "$expected" ] || fail "$what --help lists no options"
    if [ -n "$command" ] && takes_program_options "$program"; then
      expected+=$'\n'$(grep -vx -e -h -e --help -e --version <<<"$program_options")
    fi
    # shellcheck disable=SC2086
    same "$what -" "$expected" "$(offers "$name" $command -)"
  done
  # The program's words: its commands (bash: and its options too, once no
  # letter is typed).
  expected=$commands
  [ "$shell" != bash ] || expected+=$'\n'$program_options
  same "$name ''" "$expected" "$(offers "$name" '')"
done

# The values.
touch "$work/fw.vkr" "$work/trace.txt" "$work/records.db"
mkdir "$work/sub"
fw=$work/fw.vkr
# The ports on the fake machine, by COM number and by serial number; the
# dual adapter's halves share FTWX9KQ2, and a serial number with blanks in
# it does not make a word.
same "update FILE --port COM3" "$(printf 'COM%s\n' 33 34 35 36 37 38 39)" \
  "$(offers velkor-loader update "$fw" --port COM3)"
same "version -p ''" "$(printf '%s\n' COM1 COM33 COM34 COM35 COM36 COM37 COM38 COM39 COM65 \
  serial:A50285BI serial:0001 serial:85735313233351D0E1F1)" "$(offers velkor-loader version -p '')"
same "station FILE --port serial:" "$(printf '%s\n' serial:A50285BI serial:0001 serial:85735313233351D0E1F1)" \
  "$(offers velkor-loader station "$fw" --port serial: | sed 's/^[^:]*$/serial:&/')"
offers_file "records --port DEVICE" "$work/sub" velkor-loader records --port "$work/su"
# FILE and PATH values are file names, after the command too where the
# parser takes them there.
offers_file "check FILE" "$fw" velkor-loader check "$work/f"
offers_file "--trace FILE" "$work/trace.txt" velkor-loader --trace "$work/t"
offers_file "update FILE --trace FILE" "$work/trace.txt" velkor-loader update "$fw" --trace "$work/t"
offers_file "update FILE --records PATH" "$work/records.db" velkor-loader update "$fw" --records "$work/r"
offers_file "records --records PATH" "$work/records.db" velkor-loader -v records --records "$work/r"
offers_file "velkor-sim --image-out PATH" "$work/records.db" velkor-sim --image-out "$work/r"
offers_file "velkor-sim make-image --out FILE" "$work/sub" velkor-sim make-image --out "$work/s"
# A value is no command: the word after --trace named "update" is a file.
# zsh offers no option again that the line has already.
expected=$(help_options "$1")
[ "$shell" != zsh ] || expected=$(grep -vx -e --trace <<<"$expected")
same "--trace update -" "$expected" "$(offers velkor-loader --trace update -)"
same "records --since ''" "$(date -u +%Y-%m-%d)" "$(offers velkor-loader records --since '')"
same "velkor-sim --fault nul:" "$(printf 'nul:%s\n' wakeup identify app start program block)" \
  "$(offers velkor-sim --fault nul: | sed 's/^[^:]*$/nul:&/')"
# The codes that have a profile: 3 and 32 to 39 of those that begin with 3.
same "velkor-sim --code 3" "$(printf '%s\n' 3 32 33 34 35 36 37 38 39)" "$(offers velkor-sim --code 3)"
same "check FILE --code 2" "$(printf '%s\n' 2 26)" "$(offers velkor-loader check "$fw" --code 2)"

[ "$failed" -eq 0 ] && echo "completion: $shell offers the options the parser takes and the values they take"
exit "$failed"
