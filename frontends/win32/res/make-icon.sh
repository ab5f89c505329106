#!/bin/sh
# Draws the application icon (a white bolt on a blue tile) and writes it as
# velkor.ico with 16, 32 and 48 pixel images. Needs ImageMagick.
set -eu
out=${1:-$(dirname "$0")/velkor.ico}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none \
  -fill '#1d5ea8' -draw 'roundrectangle 8,8 247,247 40,40' \
  -fill '#f4f7fb' -draw 'polygon 150,28 70,142 122,142 98,228 186,106 132,106 162,28' \
  "$tmp/icon.png"
convert "$tmp/icon.png" -define icon:auto-resize=48,32,16 "$out"
