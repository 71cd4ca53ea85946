#!/usr/bin/env bash
# Installs the Debian 12 packages the client and its tests need (only the
# missing ones, so a prepared machine needs no network).
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format-14
  libwxgtk3.2-dev libmbedtls-dev libtinyxml2-dev liblz4-dev libenet-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps python3 avahi-daemon
  # The test rendezvous service: X25519 and Blowfish.
  python3-cryptography
  # Masquerading routers in the test of a punched path through NAT.
  nftables
  # The system's modprobe (the client runs it by its absolute path).
  kmod
  # The VM test: a real kernel's vhci_hcd under emulation, its initramfs
  # tools, and what unpacks the kernel package it downloads.
  qemu-system-x86 busybox-static cpio
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Installing must not start services on this machine (avahi-daemon is only
  # run by tests, inside their own namespaces).
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy" && own_policy=1
  fi
  status=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if ((own_policy)); then rm -f "$policy"; fi
  exit "$status"
fi
