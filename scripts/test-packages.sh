#!/usr/bin/env bash
# test-packages.sh LINUX_BUILD_DIR [CROSS_BUILD_DIR]
# test-packages.sh --arm64 ARM64_BUILD_DIR
#
# Makes the packages from finished builds with CPack and checks them as a user
# gets them. The Debian packages from LINUX_BUILD_DIR: unpacked, their
# programs run, man pages, completion, dependencies, hardening, lintian. With
# --arm64, the velkor-loader package of the arm64 cross build (the arm64
# preset): its fields, its programs under qemu-user, hardening, lintian. With
# CROSS_BUILD_DIR, a cross build that scripts/test-windows.sh has tested: the
# zip's file list, and the installer run silently under Wine in a copy of
# that build's Wine prefix (every COM port hidden), the installed window
# started, then uninstalled. Everything it makes is under
# LINUX_BUILD_DIR/package-test.
set -euo pipefail
# shellcheck source=wine-ports.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-ports.sh"

arm64=
if [ "${1:-}" = --arm64 ]; then
  arm64=1
  shift
fi
if [ $# -lt 1 ] || { [ -n "$arm64" ] && [ $# -ne 1 ]; }; then
  echo "usage: $0 LINUX_BUILD_DIR [CROSS_BUILD_DIR] | --arm64 ARM64_BUILD_DIR" >&2
  exit 2
fi
host=$(cd "$1" && pwd)
cross=${2:+$(cd "$2" && pwd)}
out=$host/package-test

fail() {
  echo "$0: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

for tool in cpack dpkg-deb lintian file; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
rm -rf "$out"
mkdir -p "$out"

# make_packages BUILD_DIR NAME: CPack's packages of BUILD_DIR in $out/NAME.
make_packages() {
  if ! cpack --config "$1/CPackConfig.cmake" -B "$out/$2" >"$out/$2.log" 2>&1; then
    cat "$out/$2.log" >&2
    fail "cpack failed in $1"
  fi
  rm -rf "$out/$2/_CPack_Packages"
  ls "$out/$2"
}

# one GLOB: the one file the glob names.
one() {
  local matches
  mapfile -t matches < <(compgen -G "$1")
  [ ${#matches[@]} -eq 1 ] || fail "expected one file for $1, found: ${matches[*]}"
  echo "${matches[0]}"
}

control() { dpkg-deb -f "$1" "$2"; }

# slugs FILE: the anchors of FILE's headings, as a Markdown viewer makes them.
slugs() {
  sed -n 's/\r$//; s/^#\{1,6\} \(.*\)/\1/p' "$1" | tr '[:upper:]' '[:lower:]' |
    sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

# links_hold DIR: every relative link of every Markdown file under DIR leads
# to a file under DIR, and its #anchor to a heading there; DIR holds no
# Markdown file that nothing links to but README.md.
links_hold() {
  local dir file link target anchor linked=
  for file in $(cd "$1" && find . -name '*.md' | sed 's|^\./||' | sort); do
    while read -r link; do
      case $link in http://* | https://* | mailto:*) continue ;; esac
      target=${link%%#*}
      anchor=
      [ "$target" = "$link" ] || anchor=${link#*#}
      if [ -z "$target" ]; then
        target=$file
      else
        target=$(realpath -m --relative-to="$1" "$1/$(dirname "$file")/$target")
      fi
      case $target in ../* | /*) fail "$file links to $link, outside the documentation" ;; esac
      [ -f "$1/$target" ] || fail "$file links to $link: no $target in $1"
      [ -z "$anchor" ] || slugs "$1/$target" | grep -qxF -- "$anchor" ||
        fail "$file links to $link: $target has no heading #$anchor"
      linked+=$target$'\n'
    done < <(grep -o '\]([^)]*)' "$1/$file" | sed 's/^](\(.*\))$/\1/')
  done
  for file in $(cd "$1" && find . -type f ! -name README.md ! -name README.txt | sed 's|^\./||'); do
    case $file in *.md | *.png) grep -qxF -- "$file" <<<"$linked" || fail "nothing links to $file in $1" ;; esac
  done
  echo "links: every link between the documents in ${1#"$out/"} holds"
}

# hardened ROOT PROGRAM...: each program under ROOT/usr/bin was linked with
# RELRO and immediate binding and uses the stack protector and the fortified
# functions, as Debian's hardening flags make it.
hardened() {
  local root=$1 program headers dynamic symbols
  shift
  for program in "$@"; do
    headers=$(readelf -lW "$root/usr/bin/$program")
    dynamic=$(readelf -dW "$root/usr/bin/$program")
    symbols=$(readelf -sW --dyn-syms "$root/usr/bin/$program")
    grep -q GNU_RELRO <<<"$headers" || fail "$program: no RELRO"
    grep -Eq 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$dynamic" || fail "$program: no immediate binding (-z now)"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program: no stack protector"
    grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "$program: no fortified functions"
  done
  echo "hardening (RELRO, -z now, stack protector, fortify): $*"
}

# lintian_clean DEB...: lintian's errors and warnings are only the tags that
# packaging/linux/lintian-allowed lists, with its reasons.
lintian_clean() {
  local allowed log tag
  allowed=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$(dirname "${BASH_SOURCE[0]}")/../packaging/linux/lintian-allowed" |
    awk '{print $1}')
  log=$out/lintian-$(basename "$1" .deb).log
  lintian --fail-on none "$@" >"$log" 2>&1 || fail "lintian did not run: $(cat "$log")"
  grep -v 'running with root privileges' "$log" || true
  while read -r tag; do
    [ -n "$tag" ] || continue
    grep -qxF -- "$tag" <<<"$allowed" || fail "lintian reports $tag, which packaging/linux/lintian-allowed does not allow"
  done < <(sed -n 's/^[EW]: [^:]*: \([^ ]*\).*/\1/p' "$log" | sort -u)
  echo "lintian: no tag beyond packaging/linux/lintian-allowed"
}

if [ -n "$arm64" ]; then
  for tool in qemu-aarch64 readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
  done
  step "arm64 Debian package"
  make_packages "$host" arm64
  deb=$(one "$out/arm64/velkor-loader_*_arm64.deb")
  [ "$(control "$deb" Architecture)" = arm64 ] || fail "$deb is not for arm64"
  [ "$(control "$deb" Section)" = electronics ] || fail "$deb: no Section electronics"
  grep -q 'libc6 (>=' <<<"$(control "$deb" Depends)" || fail "$deb: no libc6 dependency"
  dpkg-deb -x "$deb" "$out/arm64-root"
  for program in velkor-loader velkor-sim; do
    grep -q 'ARM aarch64' <<<"$(file -b "$out/arm64-root/usr/bin/$program")" || fail "$program is not an arm64 program"
  done
  run=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
  grep -q '^Usage: velkor-loader ' <<<"$("${run[@]}" "$out/arm64-root/usr/bin/velkor-loader" --help)" ||
    fail "the arm64 velkor-loader --help shows no usage"
  "${run[@]}" "$out/arm64-root/usr/bin/velkor-sim" make-image --code 2 --out "$out/arm64.vkr"
  [ -s "$out/arm64.vkr" ] || fail "the arm64 velkor-sim made no image"
  echo "$(basename "$deb"): velkor-loader --help and velkor-sim make-image run under qemu-aarch64"
  hardened "$out/arm64-root" velkor-loader velkor-sim
  lintian_clean "$deb"
  echo "arm64 package passed."
  exit 0
fi

step "cmake --install"
# Exactly the programs and their files: nothing of the tests or benchmarks.
cmake --install "$host" --prefix "$out/prefix" >/dev/null
installed=$(cd "$out/prefix" && find . -type f | sed 's|^\./||' | sort)
expected=$({
  cat <<'EOF'
bin/velkor-loader
bin/velkor-loader-gui
bin/velkor-sim
lib/systemd/system/velkor-loader-serve.service
share/applications/velkor-loader-gui.desktop
share/bash-completion/completions/velkor-loader
share/bash-completion/completions/velkor-sim
share/doc/velkor-loader/CHANGELOG.md
share/doc/velkor-loader/LICENSE
share/doc/velkor-loader/README.md
share/doc/velkor-loader/examples/serve.conf
share/fish/vendor_completions.d/velkor-loader.fish
share/fish/vendor_completions.d/velkor-sim.fish
share/icons/hicolor/16x16/apps/velkor-loader-gui.png
share/icons/hicolor/32x32/apps/velkor-loader-gui.png
share/icons/hicolor/48x48/apps/velkor-loader-gui.png
share/man/man1/velkor-loader-gui.1.gz
share/man/man1/velkor-loader.1.gz
share/man/man1/velkor-sim.1.gz
share/zsh/vendor-completions/_velkor-loader
share/zsh/vendor-completions/_velkor-sim
EOF
  # The user's documents, as the source tree has them.
  (cd "$(dirname "${BASH_SOURCE[0]}")/.." && find docs -maxdepth 1 \( -name '*.md' -o -name '*.png' \)) |
    sed 's|^|share/doc/velkor-loader/|'
} | sort)
[ "$installed" = "$expected" ] || fail "cmake --install put
$installed
instead of
$expected"
echo "cmake --install: $(wc -l <<<"$installed") files, as expected"

step "Debian packages"
make_packages "$host" deb
cli_deb=$(one "$out/deb/velkor-loader_*_amd64.deb")
gui_deb=$(one "$out/deb/velkor-loader-gui_*_amd64.deb")
version=${cli_deb##*/velkor-loader_}
version=${version%_amd64.deb}

step "Unpacked velkor-loader"
root=$out/root
dpkg-deb -x "$cli_deb" "$root"
dpkg-deb -x "$gui_deb" "$root"
loader=$root/usr/bin/velkor-loader
help=$("$loader" --help)
grep -q '^Usage: velkor-loader ' <<<"$help" || fail "velkor-loader --help: no usage line"
"$root/usr/bin/velkor-sim" make-image --code 2 --out "$out/packaged.vkr"
"$host/sim/velkor-sim/velkor-sim" make-image --code 2 --out "$out/built.vkr"
cmp "$out/packaged.vkr" "$out/built.vkr" || fail "the packaged velkor-sim makes another image"
for program in velkor-loader velkor-sim velkor-loader-gui; do
  grep -q ', stripped' <<<"$(file -b "$root/usr/bin/$program")" || fail "$program is not stripped"
done
echo "velkor-loader --help, velkor-sim make-image: ok; programs stripped"
hardened "$root" velkor-loader velkor-sim velkor-loader-gui

step "Man pages"
for page in velkor-loader velkor-sim velkor-loader-gui; do
  gz=$root/usr/share/man/man1/$page.1.gz
  [ -f "$gz" ] || fail "no man page $page.1.gz"
  upper=$(tr '[:lower:]' '[:upper:]' <<<"$page")
  grep -q "^\.TH \"\?$upper\"\? \"\?1\"\? .*$version" <<<"$(zcat "$gz")" || fail "$page.1: no title with version $version"
done
commands=$(awk '/^Subcommands:$/ {on = 1; next} on && !/^ / {exit} on && /^  [^ ]/ {print $1}' <<<"$help")
[ -n "$commands" ] || fail "velkor-loader --help lists no commands"
page=$(zcat "$root/usr/share/man/man1/velkor-loader.1.gz")
# long_options HELP: the long options a help text lists ("  -p,--port TEXT ...").
long_options() {
  sed -n 's/^  \(-[A-Za-z0-9],\)\{0,1\}\(--[a-z0-9][a-z0-9-]*\).*/\2/p' <<<"$1" | sort -u
}
for command in $commands; do
  grep -q "^\.SS \"velkor-loader ${command}[ :\"]" <<<"$page" || fail "velkor-loader.1 has no section for '$command'"
  # Each option of the command, as the man page writes it (\- for -).
  for option in $(long_options "$("$loader" "$command" --help)"); do
    [ "$option" = --help ] && continue
    grep -qF -- "${option//-/\\-}" <<<"$page" || fail "velkor-loader.1 lacks $command $option"
  done
done
grep -q '^\.SH "\?EXIT STATUS' <<<"$page" || fail "velkor-loader.1 has no EXIT STATUS section"
# The documents the page sends a reader to are in the package.
for doc in $(grep -o '/usr/share/doc/[^ ]*[a-z]' <<<"$page" | sort -u); do
  [ -f "$root$doc" ] || fail "velkor-loader.1 names $doc, which the package does not hold"
done
echo "man pages: ok ($(tr '\n' ' ' <<<"$commands"))"

step "Bash completion"
completion=$root/usr/share/bash-completion/completions/velkor-loader
[ -f "$completion" ] || fail "no bash completion"
# complete WORD...: what the completion offers for the last word.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velkor_loader
           printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
offered=$(complete_words velkor-loader '')
for word in $commands $(long_options "$help"); do
  grep -qx -- "$word" <<<"$offered" || fail "completion does not offer '$word'"
done
for command in $commands; do
  offered=$(complete_words velkor-loader "$command" --)
  for option in $(long_options "$("$loader" "$command" --help)"); do
    grep -qx -- "$option" <<<"$offered" || fail "completion does not offer '$command $option'"
  done
done
# The ports the packaged program lists, on the tests' fake machine.
machine=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/fixtures/machine" && pwd)
offered=$(PATH=$root/usr/bin:$PATH VELKOR_TEST_DEVICE_ROOT=$machine complete_words velkor-loader update firmware.vkr --port COM3)
[ "$(tr '\n' ' ' <<<"$offered")" = "COM33 COM34 COM35 COM36 COM37 COM38 COM39 " ] ||
  fail "completion offers '$offered' for --port COM3"
offered=$(PATH=$root/usr/bin:$PATH VELKOR_TEST_DEVICE_ROOT=$machine complete_words velkor-loader version -p '')
for word in COM1 COM65 serial:A50285BI; do
  grep -qx -- "$word" <<<"$offered" || fail "completion does not offer '$word' for -p"
done
offered=$(complete_words velkor-loader check "$out/packa")
grep -qx -- "$out/packaged.vkr" <<<"$offered" || fail "completion does not offer files for check"
echo "completion: commands, options, ports and files offered"

step "Documentation"
# user_docs DIR: the user's documentation in DIR has working links and
# leaves building and testing to the developers' document, but for the two
# set-up commands of a source tree in the README.
user_docs() {
  links_hold "$1"
  local file
  for file in "$1/README.md" "$1"/docs/*.md; do
    if grep -nE 'build/(dev|release|arm64)|--preset|ctest|scripts/(package|demo|fuzz|test-)|DEVELOPING\.md\)' "$file"; then
      fail "${file#"$1/"} tells of building or testing"
    fi
  done
}
user_docs "$root/usr/share/doc/velkor-loader"

step "Package fields"
dpkg-deb -I "$cli_deb"
dpkg-deb -I "$gui_deb" | sed -n '/Depends/p'
grep -q 'libc6 (>=' <<<"$(control "$cli_deb" Depends)" || fail "velkor-loader: no libc6 dependency"
# libpq is loaded only when a records server is named: no shared-library
# dependency shows it.
grep -Eq '(^|, )libpq5(,|$| )' <<<"$(control "$cli_deb" Depends)" || fail "velkor-loader: no libpq5 dependency"
gui_depends=$(control "$gui_deb" Depends)
grep -qF "velkor-loader (= $version)" <<<"$gui_depends" || fail "velkor-loader-gui does not depend on velkor-loader"
grep -q 'libqt6widgets6' <<<"$gui_depends" || fail "velkor-loader-gui does not depend on Qt Widgets"
for deb in "$cli_deb" "$gui_deb"; do
  [ "$(control "$deb" Section)" = electronics ] || fail "$deb: no Section electronics"
  [ -z "$(control "$deb" Homepage)" ] || fail "$deb names a homepage"
  [ "$(control "$deb" Description | wc -l)" -gt 2 ] || fail "$deb has no long description"
done
for path in usr/share/applications/velkor-loader-gui.desktop usr/share/icons/hicolor/48x48/apps/velkor-loader-gui.png \
  usr/share/doc/velkor-loader/copyright usr/share/doc/velkor-loader-gui/copyright usr/share/doc/velkor-loader/README.md; do
  [ -f "$root/$path" ] || fail "no $path"
done
grep -qx 'Exec=velkor-loader-gui' "$root/usr/share/applications/velkor-loader-gui.desktop" ||
  fail "the desktop entry does not start velkor-loader-gui"

step "lintian"
lintian_clean "$cli_deb" "$gui_deb"

[ -n "$cross" ] || {
  echo "Linux packages passed (no cross build given)."
  exit 0
}
for tool in wine wineserver Xvfb xwininfo unzip x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

step "Windows packages"
make_packages "$cross" windows
zip=$(one "$out/windows/velkor-loader-*-windows-x64.zip")
installer=$(one "$out/windows/velkor-loader-*-windows-x64.exe")
top=$(basename "$zip" .zip)
listing=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/VelkorLoader.exe" "$top/velkor-loader.exe" |
  cat - <(cd "$root/usr/share/doc/velkor-loader" && find . -name '*.md' -o -name '*.png' | sed "s|^\./|$top/doc/|") | sort)
[ "$listing" = "$expected" ] || fail "the zip holds
$listing
instead of
$expected"
unzip -q "$zip" -d "$out/unzipped"
for exe in VelkorLoader.exe velkor-loader.exe; do
  if grep -q '\.debug_' <<<"$(x86_64-w64-mingw32-objdump -h "$out/unzipped/$top/$exe")"; then
    fail "$exe in the zip has debug information"
  fi
done
readme=$out/unzipped/$top/README.txt
[ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l <"$readme")" ] || fail "README.txt in the zip has lines without CRLF"
for says in VelkorLoader.exe 'velkor-loader.exe --help' '/S /PATH' '%LOCALAPPDATA%\velkor-loader\records.db' \
  'doc\README.md' 'doc\docs\command-line.md' 'Windows 7 or later' '"Ports (COM & LPT)"' \
  'On "Can not connect to a motor controller."' '  4    no motor controller found'; do
  grep -qF -- "$says" "$readme" || fail "README.txt in the zip does not say '$says'"
done
for doc in $(cd "$out/unzipped/$top/doc" && find . -name '*.md'); do
  [ "$(grep -c $'\r$' "$out/unzipped/$top/doc/$doc")" -eq "$(wc -l <"$out/unzipped/$top/doc/$doc")" ] ||
    fail "doc/$doc in the zip has lines without CRLF"
done
user_docs "$out/unzipped/$top/doc"
echo "zip: $(tr '\n' ' ' <<<"$listing"); programs stripped; README.txt for Windows users"

step "Installer under Wine"
[ -d "$cross/wineprefix" ] || fail "$cross/wineprefix is missing: run scripts/test-windows.sh first"
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all LC_ALL=C.UTF-8
unset WINESERVER WINELOADER
cp -a "$cross/wineprefix" "$WINEPREFIX"
xvfb_pid=
loader_pid=
cleanup() {
  local status=$?
  [ -z "$loader_pid" ] || kill "$loader_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -s "$out/display" ] && break
  sleep 0.1
done
[ -s "$out/display" ] || fail "Xvfb did not start"
DISPLAY=:$(head -n1 "$out/display")
export DISPLAY

# The copy keeps the prefix's port overrides; once its server has started, no
# COM link may remain.
velkor_start_without_ports

dir=$WINEPREFIX/drive_c/velkor-test
environment_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
# machine_path: the machine's PATH as the registry holds it.
machine_path() {
  wine reg query "$environment_key" /v Path | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]*SZ *//p'
}
# value_type KEY NAME: the registry type of a value ("REG_DWORD 0x1").
value_type() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *\(REG_[A-Z_]*\) *\(.*\)/\1 \2/p"
}
# install ARG...: runs the installer silently into C:\velkor-test.
install() {
  wine "$installer" /S "$@" '/D=C:\velkor-test'
  # wine returns when the installer ends; its uninstaller comes after the files.
  for _ in $(seq 600); do
    [ -f "$dir/Uninstall.exe" ] && break
    sleep 0.1
  done
}
# uninstall: runs the uninstaller silently; it copies itself away and runs
# from there.
uninstall() {
  wine 'C:\velkor-test\Uninstall.exe' /S
  for _ in $(seq 600); do
    [ -e "$dir" ] || break
    sleep 0.1
  done
}
path_before=$(machine_path)
[ -n "$path_before" ] || fail "the prefix has no PATH in $environment_key"
install
for file in VelkorLoader.exe velkor-loader.exe README.txt LICENSE.txt Uninstall.exe; do
  [ -f "$dir/$file" ] || fail "the installer put no $file in C:\\velkor-test"
done
shortcut=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name 'Velkor Loader.lnk' | head -n1)
[ -n "$shortcut" ] || fail "no Start menu entry \"Velkor Loader\""
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkor Loader'
vendor_key='HKLM\Software\Velkor Loader developers'
for key in "$uninstall_key" "$vendor_key"; do
  wine reg query "$key" >/dev/null 2>&1 || fail "the installer wrote no $key"
done
for flag in NoModify NoRepair; do
  [ "$(value_type "$uninstall_key" "$flag")" = "REG_DWORD 0x1" ] ||
    fail "$flag is '$(value_type "$uninstall_key" "$flag")', not REG_DWORD 0x1"
done
[ "$(machine_path)" = "$path_before" ] || fail "a silent install without /PATH changed the PATH to $(machine_path)"
echo "NoModify and NoRepair: REG_DWORD 1; the PATH left alone without /PATH"
grep -q 'Usage: velkor-loader' <<<"$(wine 'C:\velkor-test\velkor-loader.exe' --help)" ||
  fail "the installed velkor-loader.exe --help shows no usage"
echo "installed: $(cd "$dir" && echo *); Start menu: ${shortcut#"$WINEPREFIX/drive_c/"}"

wine 'C:\velkor-test\VelkorLoader.exe' >/dev/null 2>&1 &
loader_pid=$!
window=
for _ in $(seq 600); do
  window=$(xwininfo -name "Velkor Loader" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p' || true)
  [ -n "$window" ] && break
  kill -0 "$loader_pid" 2>/dev/null || fail "the installed VelkorLoader.exe ended without a window"
  sleep 0.1
done
[ -n "$window" ] || fail "the installed VelkorLoader.exe showed no window"
echo "the installed VelkorLoader.exe shows its window ($window)"
wine taskkill /IM VelkorLoader.exe >/dev/null 2>&1 || true
for _ in $(seq 300); do
  kill -0 "$loader_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$loader_pid" 2>/dev/null; then
  fail "VelkorLoader.exe did not close"
fi
wait "$loader_pid" || true
loader_pid=

uninstall
[ ! -e "$dir" ] || fail "the uninstaller left $(find "$dir" | tr '\n' ' ')"
[ ! -e "$shortcut" ] || fail "the uninstaller left the Start menu entry"
for key in "$uninstall_key" "$vendor_key"; do
  if wine reg query "$key" >/dev/null 2>&1; then
    fail "the uninstaller left $key"
  fi
done
printf 'uninstalled: %s, the Start menu entry and the registry keys removed\n' 'C:\velkor-test'

step "Installer with /PATH"
install /PATH
[ "$(machine_path)" = "$path_before;C:\velkor-test" ] ||
  fail "with /PATH the PATH is $(machine_path), not the old one with ;C:\velkor-test"
grep -q 'Usage: velkor-loader' <<<"$(wine cmd /c 'velkor-loader.exe --help' 2>/dev/null)" ||
  fail "velkor-loader.exe is not found through the PATH"
uninstall
[ ! -e "$dir" ] || fail "the uninstaller left $(find "$dir" | tr '\n' ' ')"
[ "$(machine_path)" = "$path_before" ] || fail "the uninstaller left the PATH as $(machine_path)"
echo "/PATH: C:\velkor-test appended to the PATH, velkor-loader.exe found through it; the uninstaller restored the PATH"
echo "Packages passed."
