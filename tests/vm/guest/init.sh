#!/bin/sh
# First process of the test VM (busybox sh): sets up the few file systems and
# the network the client needs, loads the USB/IP modules, runs the scenario,
# then ends qemu at once. Result lines ("KXVM PASS|FAIL ...", finally
# "KXVM DONE") go to the serial console, where the host reads them.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/pts /var /root
ln -sfn /run /var/run
exec < /dev/console > /dev/console 2>&1

. /kx/lib.sh

# qemu leaves through its debug-exit port; a power-off can stall while the
# kernel waits for a USB device that no longer answers.
end_vm() {
  echo "KXVM DONE"
  kx_drain_console
  dd if=/dev/zero of=/dev/port bs=1 seek=244 count=1 2> /dev/null
  # Only reached when the exit device is missing.
  poweroff -f
}

setup() {
  while read -r module; do
    insmod "/kx/modules/$module.ko" || { kx_fail setup "insmod $module failed"; return 1; }
  done < /kx/modules.order
  ip link set lo up &&
    ip link set eth0 up &&
    ip addr add 10.0.2.15/24 dev eth0 ||
    { kx_fail setup "network set-up failed"; ip addr; return 1; }
  [ -r /sys/devices/platform/vhci_hcd.0/status ] ||
    { kx_fail setup "vhci_hcd did not come up"; return 1; }
}

if setup; then
  read -r up _ < /proc/uptime
  echo "KXVM scenario $(kx_param name) on kernel $(uname -r), ready ${up} s after boot"
  sh /kx/scenario.sh
  status=$?
  [ "$status" -eq 0 ] || kx_fail scenario "the scenario script ended with status $status"
fi
end_vm
