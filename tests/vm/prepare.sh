#!/usr/bin/env bash
# Prepares the kernel for the VM test and prints the directory that holds it:
#   vmlinux          the uncompressed kernel (qemu boots it without the slow
#                    self-unpacking of the compressed image)
#   modules/*.ko     the modules the guest needs
#   modules.order    their names in load order
#   release          the kernel release
# The kernel is the one Debian's linux-image-amd64 currently depends on. It is
# downloaded once and kept in a cache outside the checkout
# ($KX_VM_CACHE, default /var/tmp/kxclient-vm/<package>/), so later runs take
# no network and no time.
#
# Exit status: 0 and the directory on stdout; 77 when this machine cannot run
# the VM test (the reason on stderr); anything else is a fault.
set -euo pipefail

readonly skip=77
cache_root=${KX_VM_CACHE:-/var/tmp/kxclient-vm}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# Load order matters: each module needs the ones before it.
modules=(usb-common usbcore usbip-core vhci-hcd cdc-acm e1000)

say() { echo "vm-prepare: $*" >&2; }
skip_because() { say "SKIP: $*"; exit "$skip"; }

((EUID == 0)) || skip_because "needs root (apt-get download, the network namespace)"

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

tools_present() {
  local tool
  for tool in qemu-system-x86_64 busybox cpio dpkg-deb apt-get python3; do
    command -v "$tool" > /dev/null || return 1
  done
  [[ -x /bin/busybox ]] && file_is_static /bin/busybox
}

file_is_static() { ! ldd "$1" > /dev/null 2>&1; }

# A cache entry holds the kernel and every module this script names (an
# entry made when the list was shorter lacks some).
entry_complete() {
  local name
  [[ -f $1/release ]] || return 1
  for name in "${modules[@]}"; do
    [[ -f $1/modules/$name.ko ]] || return 1
  done
}

mkdir -p "$cache_root"
exec 9> "$cache_root/.lock"

# Fast path: the package name is known from apt's lists and already cached.
package=$(kernel_package || true)
if [[ -n $package ]] && entry_complete "$cache_root/$package" && tools_present; then
  echo "$cache_root/$package"
  exit 0
fi

# Everything else happens under the lock, so that two tests starting at once
# neither install nor download twice, nor see each other's half-made files.
flock 9

if ! tools_present; then
  say "installing the VM test's packages through scripts/deps.sh"
  "$source_dir/scripts/deps.sh" >&2 || skip_because "scripts/deps.sh could not install the VM test's packages"
  tools_present || skip_because "qemu-system-x86_64 or a static busybox is missing after scripts/deps.sh"
fi

if [[ -z $package ]]; then
  say "apt's package lists do not know linux-image-amd64; updating them"
  apt-get update -qq >&2 || true
  package=$(kernel_package || true)
  [[ -n $package ]] || skip_because "cannot resolve the kernel package linux-image-amd64 depends on"
fi
target=$cache_root/$package
if entry_complete "$target"; then
  echo "$target"
  exit 0
fi

# Leftovers of a run that died half-way. An entry that lacks modules is
# completed in place below (a test running now may be reading its kernel).
rm -rf "$cache_root"/.tmp.*
[[ -f $target/release ]] || rm -rf "$target"

work=$(mktemp -d "$cache_root/.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, which must be able to write here.
chmod 0755 "$work"
if id _apt > /dev/null 2>&1; then chown _apt "$work"; fi
say "downloading $package (once; cached in $cache_root)"
if ! (cd "$work" && apt-get download -q "$package" >&2); then
  # Old package lists can name a kernel the archive no longer has.
  say "updating apt's package lists and trying again"
  apt-get update -qq >&2 || true
  package=$(kernel_package || true)
  [[ -n $package ]] || skip_because "cannot resolve the kernel package linux-image-amd64 depends on"
  target=$cache_root/$package
  if entry_complete "$target"; then
    echo "$target"
    exit 0
  fi
  (cd "$work" && apt-get download -q "$package" >&2) || skip_because "cannot download $package"
fi
deb=$(find "$work" -maxdepth 1 -name '*.deb' -print -quit)
[[ -n $deb ]] || skip_because "apt-get download left no package file"
dpkg-deb -x "$deb" "$work/x"
rm -f "$deb"

release=$(basename "$(find "$work/x/lib/modules" -mindepth 1 -maxdepth 1 -type d -print -quit)")

if [[ -f $target/release ]]; then
  # An older entry: add the modules it lacks, then the new load order (each
  # file appears whole, so a reader sees the old order or the new one).
  for name in "${modules[@]}"; do
    [[ -f $target/modules/$name.ko ]] && continue
    ko=$(find "$work/x/lib/modules/$release" -name "$name.ko" -print -quit)
    [[ -n $ko ]] || { say "module $name.ko not found in $package"; exit 1; }
    cp "$ko" "$work/$name.ko"
    mv "$work/$name.ko" "$target/modules/$name.ko"
  done
  printf '%s\n' "${modules[@]}" > "$work/modules.order"
  mv "$work/modules.order" "$target/modules.order"
  say "added modules to the cached kernel in $target"
  echo "$target"
  exit 0
fi
vmlinuz=$work/x/boot/vmlinuz-$release
[[ -f $vmlinuz ]] || { say "no $vmlinuz in $package"; exit 1; }

out=$work/out
mkdir -p "$out/modules"

# The compressed image is a small unpacker followed by an xz stream holding
# the ELF kernel: find where the stream starts and unpack it here instead.
python3 - "$vmlinuz" "$out/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("vm-prepare: no xz stream in " + sys.argv[1])
# The decompressor stops at the end of the stream; what follows is padding.
kernel = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
open(sys.argv[2], "wb").write(kernel)
PY
[[ $(head -c 4 "$out/vmlinux" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] ||
  { say "the unpacked kernel is not an ELF file"; exit 1; }

for name in "${modules[@]}"; do
  ko=$(find "$work/x/lib/modules/$release" -name "$name.ko" -print -quit)
  [[ -n $ko ]] || { say "module $name.ko not found in $package"; exit 1; }
  cp "$ko" "$out/modules/"
  echo "$name" >> "$out/modules.order"
done
# Written last: its presence marks a complete cache entry.
echo "$release" > "$out/release"

mv "$out" "$target"
say "cached kernel $release in $target"
echo "$target"
