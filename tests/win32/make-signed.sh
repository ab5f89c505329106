#!/bin/sh
# make-signed.sh SIM DIR
# Makes the signed firmware files of the window's signature test with the
# real minisign: DIR/keys/maker.pub (a trusted key), DIR/signed.vkr with
# its signature and DIR/unsigned.vkr without one, both images for code 2.
set -eu
sim=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir/keys"
minisign -G -W -p "$dir/keys/maker.pub" -s "$dir/maker.key" >/dev/null
"$sim" make-image --code 2 --out "$dir/signed.vkr"
cp "$dir/signed.vkr" "$dir/unsigned.vkr"
minisign -S -s "$dir/maker.key" -m "$dir/signed.vkr" -t "window build" >/dev/null
