# shellcheck shell=sh
# Sourced by the scripts that run Windows programs under Wine: no COM number
# of $WINEPREFIX may name one of this machine's serial devices.

# Removes the prefix's COM links; with "keep-ptys", those to pseudo-terminals
# (the tests' own far ends) stay.
velkor_unlink_ports() {
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    if [ "${1:-}" = keep-ptys ]; then
      case $(readlink "$link") in /dev/pts/*) continue ;; esac
    fi
    rm -f "$link"
  done
  return 0
}

# Starts the prefix's server, which applies the port overrides but may link
# the machine's devices once more, then removes what it linked.
velkor_start_without_ports() {
  velkor_unlink_ports "$@"
  wine cmd /c exit
  velkor_unlink_ports "$@"
}
