#!/usr/bin/env bash
# Runs one VM scenario: the real client inside a qemu guest whose kernel has
# vhci_hcd, against the scripted test server on the host.
#   run.sh --client BIN [--extra BIN]... [--work DIR] [--usbip ADDRESS] SCENARIO
# SCENARIO names scenarios/SCENARIO.sh (run in the guest) and
# scenarios/SCENARIO.json (the server's scenario). The server and qemu run in
# a private network namespace: the guest reaches the server at 10.0.2.2 and
# nothing else. The guest reports "KXVM PASS <step>" / "KXVM FAIL <step> <why>"
# and finally "KXVM DONE" on its serial console; "KXVM RESULT ..." lines
# (measurements) are copied to the output as they are.
# --usbip ADDRESS also has the server serve the scenario's device ADDRESS
# through USB/IP itself, on a second port the guest finds as kxvm.usbip_port.
#
# Exit status: 0 when the guest finished and no step failed; 77 when this
# machine cannot run the VM test (the reason is printed); 1 otherwise.
# KX_VM_TIMEOUT (seconds, default 300) bounds the guest's whole run; it only
# catches a hang.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
readonly skip=77

if [[ ${1:-} == --inside ]]; then
  inside=1
  shift
else
  inside=0
fi

client= work= usbip=
extras=()
while (($#)); do
  case $1 in
    --client) client=$2; shift 2 ;;
    --extra) extras+=("$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --usbip) usbip=$2; shift 2 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
name=${1:-}
[[ -n $name && -n $client ]] || {
  echo "usage: $0 --client BIN [--extra BIN]... [--work DIR] [--usbip ADDRESS] SCENARIO" >&2
  exit 2
}
guest_script=$here/scenarios/$name.sh
server_scenario=$here/scenarios/$name.json
[[ -f $guest_script && -f $server_scenario ]] || { echo "run.sh: no scenario $name" >&2; exit 2; }
work=${work:-${TMPDIR:-/tmp}/kxclient-vm-$name}
vm_timeout=${KX_VM_TIMEOUT:-300}

say() { echo "vm: $*"; }

# ---- inside the private network namespace: the server, then the guest ----
if ((inside)); then
  kernel=$KXVM_KERNEL_DIR
  ip link set lo up

  coproc SERVER {
    exec python3 "$here/../support/kxserver.py" --record "$work/server.jsonl" --scenario "$server_scenario" \
      --listen 127.0.0.1 --port 0 --max-lifetime $((vm_timeout + 60)) 2> "$work/server.stderr"
  }
  server_pid=$SERVER_PID
  port=
  if read -r -t 30 line <&"${SERVER[0]}" && [[ $line == "PORT "* ]]; then port=${line#PORT }; fi
  if [[ -z $port ]]; then
    say "the test server did not start"
    cat "$work/server.stderr"
    exit 1
  fi
  direct=
  if [[ -n $usbip ]]; then
    echo "usbip_listen $usbip" >&"${SERVER[1]}"
    if read -r -t 30 line <&"${SERVER[0]}" && [[ $line == "OK "* ]]; then direct=" kxvm.usbip_port=${line#OK }"; fi
    if [[ -z $direct ]]; then
      say "the test server did not open its USB/IP port: ${line:-no answer}"
      exit 1
    fi
  fi

  started=$SECONDS
  qemu_status=0
  timeout -k 10 "$vm_timeout" qemu-system-x86_64 -accel tcg -m 512 -smp 1 \
    -nographic -monitor none -serial "file:$work/console.log" -no-reboot \
    -kernel "$kernel/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 kxvm.port=$port kxvm.name=$name$direct" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -netdev user,id=net0 -device e1000,netdev=net0,romfile= < /dev/null > "$work/qemu.out" 2>&1 || qemu_status=$?
  say "guest ran for $((SECONDS - started)) s"
  if ((qemu_status == 124 || qemu_status == 137)); then
    say "FAIL: the guest did not end within ${vm_timeout} s and was killed"
  fi

  echo quit >&"${SERVER[1]}" || true
  exec {SERVER[1]}>&-
  wait "$server_pid" || true
  exit 0
fi

# ---- on the host ----
if ((EUID != 0)); then
  say "SKIP: the VM test needs root (network namespace, kernel download)"
  exit "$skip"
fi
mkdir -p "$work"
rm -f "$work"/{console.log,qemu.out,server.jsonl,server.stderr,initramfs.cpio}

prepare_status=0
kernel=$("$here/prepare.sh") || prepare_status=$?
if ((prepare_status == skip)); then
  say "SKIP: this machine cannot run the VM test (see the reason above)"
  exit "$skip"
elif ((prepare_status != 0)); then
  say "FAIL: preparing the kernel failed"
  exit 1
fi

extra_args=()
for extra in ${extras[@]+"${extras[@]}"}; do extra_args+=(--extra "$extra"); done
started=$SECONDS
"$here/build-initramfs.sh" --kernel "$kernel" --client "$client" --scenario "$guest_script" \
  --out "$work/initramfs.cpio" ${extra_args[@]+"${extra_args[@]}"}
say "initramfs built in $((SECONDS - started)) s ($(du -m "$work/initramfs.cpio" | cut -f1) MiB), kernel $(cat "$kernel/release")"

if ! unshare --net true 2> /dev/null; then
  say "SKIP: cannot create a network namespace here"
  exit "$skip"
fi
inner_args=(--client "$client" --work "$work")
[[ -z $usbip ]] || inner_args+=(--usbip "$usbip")
KXVM_KERNEL_DIR=$kernel unshare --net -- "$0" --inside "${inner_args[@]}" "$name" || {
  say "FAIL: the run inside the network namespace failed"
  exit 1
}

# ---- the verdict, from the guest's console ----
console=$work/console.log
results=$(tr -d '\r' < "$console" 2> /dev/null | grep -a -o 'KXVM \(PASS\|FAIL\|DONE\|RESULT\).*' || true)
echo "$results"
passes=$(grep -c '^KXVM PASS' <<< "$results" || true)
failures=$(grep -c '^KXVM FAIL' <<< "$results" || true)
finished=$(grep -c '^KXVM DONE' <<< "$results" || true)

if ((finished == 1 && failures == 0 && passes > 0)); then
  say "scenario $name passed ($passes steps)"
  exit 0
fi
if ((finished == 0)); then say "FAIL: the guest never reported that it was done"; fi
if ((passes == 0 && failures == 0)); then say "FAIL: the guest reported no step"; fi
echo "---- guest console ($console) ----"
tr -d '\r' < "$console" 2> /dev/null || true
echo "---- qemu ----"
cat "$work/qemu.out" 2> /dev/null || true
echo "---- test server stderr ----"
cat "$work/server.stderr" 2> /dev/null || true
echo "---- test server record, one line per entry (all of it in $work/server.jsonl) ----"
python3 - "$work/server.jsonl" "$here/../support" << 'EOF' || true
import json, sys
sys.path.insert(0, sys.argv[2])
from kxserver import MESSAGE_NAMES
start = None
with open(sys.argv[1], encoding="utf-8") as record:
    for number, line in enumerate(record):
        if number == 400:
            print("... (cut)")
            break
        entry = json.loads(line)
        start = entry.get("time", 0) if start is None else start
        what = entry.get("event") or MESSAGE_NAMES.get(entry.get("type"), entry.get("type"))
        rest = {k: v for k, v in entry.items() if k not in ("event", "type", "time", "frame", "message", "conn")}
        print("+%7.3f s conn %s %s %s" % (entry.get("time", 0) - start, entry.get("conn", "-"), what,
                                         json.dumps(rest)[:160]))
EOF
exit 1
