#!/usr/bin/env bash
# Whether this kernel can give the client its USB/IP host controller,
# vhci_hcd: already there, or a module that modprobe can load. When it
# cannot, says so in plain words and exits 1.
set -uo pipefail

[[ -d /sys/bus/platform/drivers/vhci_hcd ]] && exit 0
modprobe=$(PATH="${PATH}:/usr/sbin:/sbin" command -v modprobe || true)
# A dry run: finds the module without loading it, so it needs no root.
if [[ -n "${modprobe}" ]] && "${modprobe}" --dry-run --quiet vhci-hcd > /dev/null 2>&1; then
  exit 0
fi
cat >&2 << MESSAGE
kxclient cannot start because the kernel's vhci_hcd module cannot be loaded:
this kernel ($(uname -r)) has no vhci_hcd built in and modprobe finds no
vhci-hcd module for it. vhci_hcd is the kernel's USB/IP virtual host
controller, kernel option CONFIG_USBIP_VHCI_HCD. Debian's linux-image kernels
ship it as a module; install and boot one of those, or build your kernel with
CONFIG_USBIP_VHCI_HCD=m (or =y).
MESSAGE
exit 1
