#!/bin/sh
# Stops every server a test left running under the server root $1 (a test
# killed at its time-out never stops its own) and removes the folders.
root=$1
[ -d "$root" ] || exit 0
for data in "$root"/pg-*/data; do
  [ -f "$data/postmaster.pid" ] || continue
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- \
      /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -m immediate -w -t 30 stop
  else
    /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -m immediate -w -t 30 stop
  fi
done
rm -rf "$root"/pg-*
