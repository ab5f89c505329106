#!/usr/bin/env bash
# Makes the QEMU guest the tests in this folder boot: Debian's own amd64
# kernel (fetched with apt-get download into OUT/apt and unpacked there,
# never installed) and a busybox initramfs with the USB serial modules, the
# given programs, the shared libraries they load, and an init script that
# hands the console to a shell.
#   make-guest.sh OUT PROGRAM...
# Exits 77 when this machine cannot run the guest at all (no QEMU).
set -euo pipefail

out=$1
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
rm -f "$out/unavailable"

# The tests read why from OUT/unavailable and say so as they skip.
skip() {
  echo "SKIP: $*" | tee "$out/unavailable"
  exit 77
}

for tool in qemu-system-x86_64 cpio gzip; do
  if ! command -v "$tool" >/dev/null; then
    skip "no $tool on this machine (scripts/install-deps.sh installs it)"
  fi
done
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ! "$busybox" --list 2>/dev/null | grep -x insmod >/dev/null; then
  skip "no busybox with insmod on this machine (scripts/install-deps.sh installs it)"
fi

mkdir -p "$out/apt/debs"
apt_opts=(-q -o Dir::Cache="$out/apt/cache" -o Debug::NoLocking=1)

# The kernel package the metapackage names today, from the machine's package
# lists; when it has none (lists never fetched), from lists of our own,
# fetched into the build tree with the machine's sources, so that nothing of
# the machine's apt is changed.
kernel_package() {
  apt-cache "${apt_opts[@]}" depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
deb=$(ls "$out"/apt/debs/linux-image-*-amd64_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  mkdir -p "$out/apt/cache" "$out/apt/lists/partial"
  package=$(kernel_package)
  if [ -z "$package" ]; then
    apt_opts+=(-o Dir::State::Lists="$out/apt/lists")
    apt-get "${apt_opts[@]}" update >"$out/apt/update.log" 2>&1 || {
      cat "$out/apt/update.log" >&2
      exit 1
    }
    package=$(kernel_package)
  fi
  if [ -z "$package" ]; then
    echo "make-guest.sh: apt knows no package linux-image-amd64" >&2
    exit 1
  fi
  # Into a folder of its own first, so that a cut download is never taken
  # for the package next time.
  rm -rf "$out/apt/partial-deb"
  mkdir -p "$out/apt/partial-deb"
  (cd "$out/apt/partial-deb" && apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root download "$package")
  mv "$out"/apt/partial-deb/*.deb "$out/apt/debs/"
  deb=$(ls "$out"/apt/debs/linux-image-*-amd64_*.deb | head -n 1)
fi

kernel=$out/kernel
if [ ! -f "$kernel/.from" ] || [ "$(cat "$kernel/.from")" != "$deb" ]; then
  rm -rf "$kernel"
  mkdir -p "$kernel"
  dpkg-deb -x "$deb" "$kernel"
  echo "$deb" >"$kernel/.from"
fi
cp "$(ls "$kernel"/boot/vmlinuz-* | head -n 1)" "$out/vmlinuz"

root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,data,lib/modules}
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  cp "$(find "$kernel/lib/modules" -name "$m.ko" | head -n 1)" "$root/lib/modules/"
done
# The programs under /bin, each shared library at the path the loader asks
# for, the dynamic loader included.
for program in "$busybox" "$@"; do
  cp "$program" "$root/bin/"
  # Debug information would make the archive ten times the size.
  strip --strip-debug "$root/bin/$(basename "$program")" 2>/dev/null || true
  { ldd "$program" 2>/dev/null || true; } | awk '/=> \// {print $3} /^\t\// {print $1}' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/initrd.gz.new"
mv "$out/initrd.gz.new" "$out/initrd.gz"
echo "guest: $out/vmlinuz ($(basename "$deb")), $out/initrd.gz"
