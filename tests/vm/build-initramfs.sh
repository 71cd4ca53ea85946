#!/usr/bin/env bash
# Builds the VM test's initramfs:
#   build-initramfs.sh --kernel DIR --client BIN --scenario FILE --out FILE
#                      [--extra BIN]...
# DIR is what prepare.sh made (modules and their load order). The image holds
# the static busybox with one link per applet, the modules, the client with
# every shared library it loads (at the paths ldd names, so the guest's
# loader finds them as the host's does), the guest's init and helpers, the
# scenario as /kx/scenario.sh and each extra program in /usr/bin.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
kernel= client= scenario= out=
extras=()
while (($#)); do
  case $1 in
    --kernel) kernel=$2; shift 2 ;;
    --client) client=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --extra) extras+=("$2"); shift 2 ;;
    *) echo "build-initramfs: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $kernel && -n $client && -n $scenario && -n $out ]] || {
  echo "usage: $0 --kernel DIR --client BIN --scenario FILE --out FILE [--extra BIN]..." >&2
  exit 2
}

root=$(mktemp -d "$(dirname "$out")/.initramfs.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,root,kx/modules}

# Applets as links to the one static binary; the applet named "busybox"
# would replace the binary itself with a link to itself. (One process for
# all links: process start-up is the slow part on a loaded machine.)
cp /bin/busybox "$root/bin/busybox"
"$root/bin/busybox" --list-full | python3 -c '
import os, sys
root = sys.argv[1]
for line in sys.stdin:
    applet = line.strip().lstrip("/")
    path = os.path.join(root, applet)
    if not applet or os.path.basename(applet) == "busybox" or os.path.lexists(path):
        continue
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink("/bin/busybox", path)
' "$root"

# The client and what its loader pulls in, each at the path ldd resolved
# (copied, not linked, so the host's symlinked /lib does not matter).
cp "$client" "$root/usr/bin/kxclient"
ldd "$client" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | sort -u |
  while read -r lib; do
    mkdir -p "$root/$(dirname "$lib")"
    cp -L "$lib" "$root/$lib"
  done
[[ -e $root/lib64/ld-linux-x86-64.so.2 ]] || {
  mkdir -p "$root/lib64"
  cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
}

for extra in ${extras[@]+"${extras[@]}"}; do
  cp "$extra" "$root/usr/bin/"
done

cp "$kernel"/modules/*.ko "$root/kx/modules/"
cp "$kernel/modules.order" "$root/kx/modules.order"
cp "$here/guest/init.sh" "$root/init"
cp "$here/guest/lib.sh" "$root/kx/lib.sh"
cp "$scenario" "$root/kx/scenario.sh"
chmod 0755 "$root/init" "$root/kx/scenario.sh"

printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"
# The kernel opens the console for init before any file system is mounted.
mknod -m 600 "$root/dev/console" c 5 1

# Uncompressed: the guest would spend longer unpacking it than qemu reading it.
(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) > "$out.tmp"
mv "$out.tmp" "$out"
