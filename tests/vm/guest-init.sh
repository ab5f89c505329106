#!/bin/busybox sh
# The guest's first process: the file systems, the USB serial drivers, then
# a shell on the console for the test to drive, with echo off so that only
# what the commands print comes back.
/bin/busybox --install -s /bin
export PATH=/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock /var /root
ln -s /run/lock /var/lock
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$m.ko || echo "guest: insmod $m failed"
done
# Kernel messages would land in the middle of the commands' output.
echo 1 >/proc/sys/kernel/printk
stty -echo
echo "guest: ready"
# The shell on the console is not the first process, which takes in the
# orphans the commands leave: an interactive shell gives up its input when a
# child's end cuts its line editing short, and as the first process that
# would end the guest.
while :; do
  sh
  echo "guest: shell ended"
done
