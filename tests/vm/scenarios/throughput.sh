# Throughput of one bulk loopback device through the client, through the
# direct path and through a bare relay (guest side; the host's test server
# runs throughput.json and also serves the same device emulation over USB/IP
# itself at kxvm.usbip_port). Direct: a vhci_hcd port whose socket goes
# straight to that port, no program in between. Relayed: the kernel's socket
# is one end of a local socket pair whose bytes a small program copies
# unchanged to and from that port: what any program between the kernel and
# the network costs here, with nothing translated.
# usbloop moves the same bytes both ways in each transfer size and compares
# them. "KXVM RESULT <path> <transfer size> <MiB/s>", "KXVM RESULT ratio
# <transfer size> <client/direct>" and "KXVM RESULT relay-ratio <transfer
# size> <relay/direct>" report the speeds; "KXVM RESULT cost <path> <transfer
# size> minflt=<n> user_ticks=<n> system_ticks=<n> switches=<n>" what the
# client or the relay spent on them (all threads' voluntary context switches
# too); "KXVM RESULT cpu <path> <transfer size> busy=<ticks> idle=<ticks>"
# what the whole emulated machine did meanwhile. Only a wrong or failed transfer
# fails: the speeds of an emulated machine on a busy host are reported, not
# judged. 16 MiB per run keeps the whole test well under a minute on the
# emulated machine.
. /kx/lib.sh

device=kxvm-server.1
vid=1209
pid=0001
bytes=$((16 << 20))
sizes="16384 65536"

fail_with_log() {
  kx_fail "$@"
  kx_show "$kx_client_log" "client.log|"
  exit 1
}

# The emulated machine's busy and idle CPU ticks so far (/proc/stat).
guest_cpu() {
  awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat
}

# What process $1 (all its threads) has spent so far: minor page faults,
# user and system ticks, voluntary context switches. These depend less on
# how busy the host is than the speeds do.
process_cost() {
  awk '{ printf "%s %s %s ", $10, $14, $15 }' "/proc/$1/stat"
  cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n }'
}

# usbloop through whatever path the device is on now; notes the speed, and
# what the program in between spent when its process id is given.
measure() {
  path=$1
  size=$2
  between=${3:-}
  cpu_before=$(guest_cpu)
  [ -z "$between" ] || cost_before=$(process_cost "$between")
  if ! usbloop -d "$vid:$pid" -n "$bytes" -s "$size" > /tmp/loop.txt 2>&1; then
    kx_show /tmp/loop.txt "usbloop|"
    return 1
  fi
  rate=$(sed -n 's/^usbloop: OK .*MiB\/s=\([0-9.]*\)$/\1/p' /tmp/loop.txt)
  [ -n "$rate" ] || { kx_show /tmp/loop.txt "usbloop|"; return 1; }
  echo "$cpu_before $(guest_cpu)" |
    awk -v path="$path" -v size="$size" '{ printf "KXVM RESULT cpu %s %s busy=%d idle=%d\n", path, size, $3 - $1, $4 - $2 }'
  [ -z "$between" ] || echo "$cost_before $(process_cost "$between")" |
    awk -v path="$path" -v size="$size" '{ printf "KXVM RESULT cost %s %s minflt=%d user_ticks=%d system_ticks=%d switches=%d\n", path, size, $5 - $1, $6 - $2, $7 - $3, $8 - $4 }'
  echo "KXVM RESULT $path $size $rate"
  echo "$path $size $rate" >> /tmp/results.txt
}

usbip_port=$(kx_param usbip_port) || { kx_fail config "no kxvm.usbip_port= on the kernel command line"; exit 1; }
kx_vhci_all_free || { kx_fail start "vhci_hcd ports in use before the test"; kx_vhci_ports; exit 1; }
: > /tmp/results.txt

# ---- through the client ----
# Neither side compresses: the direct path does not, and the test server's
# LZ4 is written in Python, so it would measure the server, not the bridge.
kx_client_start "$(printf '[Transport]\nCompressionLimit=-1\n')" || fail_with_log client-start "the client did not open its command socket"
kx_wait 60 kx_client_lists "$device" || fail_with_log client-list "LIST never showed $device"
kx_client_ok "USE,$device" || fail_with_log client-use "USE answered: $kx_reply"
kx_wait 60 kx_usb_ready "$vid" "$pid" || fail_with_log client-use "the kernel did not enumerate $vid:$pid"
for size in $sizes; do
  measure client "$size" "$kx_client_pid" || fail_with_log "client-$size" "the loopback through the client failed"
  kx_pass "client-$size"
done
kx_client_ok "STOP USING,$device" || fail_with_log client-stop "STOP USING answered: $kx_reply"
kx_wait 30 kx_usb_gone "$vid" "$pid" || fail_with_log client-stop "$vid:$pid stayed after STOP USING"
kx_client_ok "EXIT" || fail_with_log client-exit "EXIT answered: $kx_reply"
kx_wait 60 kx_client_gone || fail_with_log client-exit "the client did not end after EXIT"
wait "$kx_client_pid" || fail_with_log client-exit "the client ended with status $?"
kx_wait 30 kx_vhci_all_free || fail_with_log client-exit "a vhci_hcd port stayed in use after the client ended"

# ---- without the client ----
# The USB/IP port on a vhci_hcd port through usbip-direct: "attach" hands
# the kernel the connection itself (direct), "relay" one end of a socket
# pair whose bytes a small program copies unchanged to and from the
# connection (relay).
usbip_path() {  # path name, usbip-direct mode
  path=$1
  vport=$(usbip-direct "$2" 10.0.2.2 "$usbip_port" 2> "/tmp/$path.txt") ||
    { kx_show "/tmp/$path.txt" "usbip-direct|"; kx_fail "$path-attach" "attaching the $path path failed"; exit 1; }
  relay_pid=$(sed -n 's/^usbip-direct: relaying in process \([0-9]*\)$/\1/p' "/tmp/$path.txt")
  kx_wait 60 kx_usb_ready "$vid" "$pid" || { kx_fail "$path-attach" "the kernel did not enumerate $vid:$pid"; exit 1; }
  for size in $sizes; do
    measure "$path" "$size" "$relay_pid" || { kx_fail "$path-$size" "the loopback on the $path path failed"; exit 1; }
    kx_pass "$path-$size"
  done
  usbip-direct detach "$vport" || { kx_fail "$path-detach" "detaching port $vport failed"; exit 1; }
  kx_wait 30 kx_usb_gone "$vid" "$pid" || { kx_fail "$path-detach" "$vid:$pid stayed after the detach"; exit 1; }
  kx_wait 30 kx_vhci_all_free || { kx_fail "$path-detach" "port $vport stayed in use"; exit 1; }
}
usbip_path direct attach
usbip_path relay relay

for size in $sizes; do
  awk -v size="$size" '$2 == size { rate[$1] = $3 }
    END { if (rate["client"] > 0 && rate["direct"] > 0) printf "KXVM RESULT ratio %s %.2f\n", size, rate["client"] / rate["direct"]
          if (rate["relay"] > 0 && rate["direct"] > 0) printf "KXVM RESULT relay-ratio %s %.2f\n", size, rate["relay"] / rate["direct"] }' /tmp/results.txt
done
kx_pass done
