#!/bin/sh
# Writes the Linux window's icons (16, 32 and 48 pixels) from the Windows
# program's icon, so both show the same picture. Needs ImageMagick.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ico=$here/../../frontends/win32/res/velkor.ico
# The .ico holds 48, 32 and 16 pixel images, in that order.
index=0
for size in 48 32 16; do
  convert "${ico}[$index]" -strip "$here/icons/velkor-loader-gui-$size.png"
  index=$((index + 1))
done
