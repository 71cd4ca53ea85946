# Throughput of one bulk loopback device through the client, through the
# direct path and through a bare relay (guest side; the host's test server
# runs throughput.json and also serves the same device emulation over USB/IP
# itself at kxvm.usbip_port). Direct: a vhci_hcd port whose socket goes
# straight to that port, no program in between. Relayed: the kernel's socket
# is one end of a local socket pair whose bytes a small program copies
# unchanged to and from that port: what any program between the kernel and
# the network costs here, with nothing translated.
#
# All three are attached at once, each as its own device on the bus, and
# measured in rounds: every round runs each case on each path back to back,
# in an order that turns from round to round. The speed of an emulated
# machine on a shared host drifts and jumps; runs side by side see the same
# host, so their ratio is steadier than the speeds. A case is a transfer
# size and how many transfers usbloop keeps in flight each way ("16384/4":
# 16 KiB, four at a time); usbloop moves the same bytes out and back and
# compares them.
#
# Reported, per case: "KXVM RESULT <path> <case> <MiB/s>" (the median of the
# rounds), "KXVM RESULT ratio <case> <client/direct>" and "KXVM RESULT
# relay-ratio <case> <relay/direct>" (medians of the rounds' ratios, each
# round's after them), "KXVM RESULT cost <path> <case> minflt=<n>
# user_ticks=<n> system_ticks=<n> switches=<n>" (what the client's or the
# relay's process spent per run, all threads, voluntary context switches
# too) and "KXVM RESULT cpu <path> <case> busy=<ticks> idle=<ticks>" (what
# the whole emulated machine did per run). Only a wrong or failed transfer
# fails: the speeds are reported, not judged.
. /kx/lib.sh

device=kxvm-server.1
vid=1209
pid=0001
bytes=$((8 << 20))
cases="16384/1 16384/4 65536/1 65536/4"
rounds=3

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

# ---- each path's device, told apart by its name under /sys/bus/usb/devices ----
known=
found=
# True once a configured VID:PID device that is not in $known is there; its
# name is then in $found and added to $known.
new_device() {
  for dir in /sys/bus/usb/devices/*; do
    name=${dir##*/}
    case " $known " in *" $name "*) continue ;; esac
    [ -r "$dir/idVendor" ] && [ "$(cat "$dir/idVendor")" = "$vid" ] && [ "$(cat "$dir/idProduct")" = "$pid" ] &&
      [ -n "$(cat "$dir/bConfigurationValue" 2> /dev/null)" ] && [ -d "$dir:1.0" ] || continue
    found=$name
    known="$known $name"
    return 0
  done
  return 1
}

usbip_port=$(kx_param usbip_port) || { kx_fail config "no kxvm.usbip_port= on the kernel command line"; exit 1; }
kx_vhci_all_free || { kx_fail start "vhci_hcd ports in use before the test"; kx_vhci_ports; exit 1; }

# Through the client. Neither side compresses: the direct path does not,
# and the test server's LZ4 is written in Python, so it would measure the
# server, not the bridge.
kx_client_start "$(printf '[Transport]\nCompressionLimit=-1\n')" || fail_with_log client-start "the client did not open its command socket"
kx_wait 60 kx_client_lists "$device" || fail_with_log client-list "LIST never showed $device"
kx_client_ok "USE,$device" || fail_with_log client-use "USE answered: $kx_reply"
kx_wait 60 new_device || fail_with_log client-use "the kernel did not enumerate $vid:$pid"
client_device=$found
client_between=$kx_client_pid

# The USB/IP port through usbip-direct: "attach" hands the kernel the
# connection itself (direct), "relay" one end of a socket pair whose bytes a
# small program copies unchanged to and from the connection (relay).
usbip_attach() {  # path name, usbip-direct mode; sets vport, between and found
  vport=$(usbip-direct "$2" 10.0.2.2 "$usbip_port" 2> "/tmp/$1.txt") ||
    { kx_show "/tmp/$1.txt" "usbip-direct|"; fail_with_log "$1-attach" "attaching the $1 path failed"; }
  between=$(sed -n 's/^usbip-direct: relaying in process \([0-9]*\)$/\1/p' "/tmp/$1.txt")
  kx_wait 60 new_device || fail_with_log "$1-attach" "the kernel did not enumerate $vid:$pid on the $1 path"
}
usbip_attach direct attach
direct_device=$found
direct_vport=$vport
usbip_attach relay relay
relay_device=$found
relay_vport=$vport
relay_between=$between
kx_pass attach

# One run: usbloop on the path's device; its speed and costs go to
# /tmp/runs.txt as "path case round MiB/s busy idle [minflt user system
# switches]".
measure() {  # path, case, round
  eval "dev=\$${1}_device between=\${${1}_between:-}"
  size=${2%/*}
  depth=${2#*/}
  cost_before=
  cost_after=
  cpu_before=$(guest_cpu)
  [ -z "$between" ] || cost_before=$(process_cost "$between")
  if ! usbloop -d "$vid:$pid" -b "$dev" -n "$bytes" -s "$size" -q "$depth" > /tmp/loop.txt 2>&1; then
    kx_show /tmp/loop.txt "usbloop|"
    return 1
  fi
  cpu_after=$(guest_cpu)
  [ -z "$between" ] || cost_after=$(process_cost "$between")
  rate=$(sed -n 's/^usbloop: OK .*MiB\/s=\([0-9.]*\)$/\1/p' /tmp/loop.txt)
  [ -n "$rate" ] || { kx_show /tmp/loop.txt "usbloop|"; return 1; }
  echo "$cpu_before $cpu_after ${cost_before:-} ${cost_after:-}" | awk -v head="$1 $2 $3 $rate" '{
    line = head " " ($3 - $1) " " ($4 - $2)
    if (NF == 12) line = line " " ($9 - $5) " " ($10 - $6) " " ($11 - $7) " " ($12 - $8)
    print line }' >> /tmp/runs.txt
}

: > /tmp/runs.txt
order="client direct relay"
round=1
while [ "$round" -le "$rounds" ]; do
  for case in $cases; do
    for path in $order; do
      measure "$path" "$case" "$round" ||
        fail_with_log "$path-$case" "the loopback on the $path path failed (round $round)"
    done
  done
  kx_pass "round-$round"
  set -- $order
  order="$2 $3 $1"
  round=$((round + 1))
done

# Medians over the rounds; costs and CPU as the mean per run.
for case in $cases; do
  awk -v c="$case" '
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    $2 == c {
      rate[$1 "," $3] = $4; rates[$1] = rates[$1] " " $4; runs[$1]++
      busy[$1] += $5; idle[$1] += $6
      if (NF == 10) { fault[$1] += $7; user[$1] += $8; sys[$1] += $9; sw[$1] += $10; costed[$1] = 1 }
      if ($3 > last) last = $3
    }
    END {
      for (p = 1; p <= 3; p++) {
        path = p == 1 ? "client" : p == 2 ? "direct" : "relay"
        if (!runs[path]) continue
        printf "KXVM RESULT cpu %s %s busy=%d idle=%d\n", path, c, busy[path] / runs[path], idle[path] / runs[path]
        if (costed[path])
          printf "KXVM RESULT cost %s %s minflt=%d user_ticks=%d system_ticks=%d switches=%d\n", path, c,
                 fault[path] / runs[path], user[path] / runs[path], sys[path] / runs[path], sw[path] / runs[path]
        printf "KXVM RESULT %s %s %.2f\n", path, c, median(rates[path])
      }
      for (k = 1; k <= 2; k++) {
        path = k == 1 ? "client" : "relay"
        list = ""
        for (r = 1; r <= last; r++)
          if (rate["direct," r] > 0 && rate[path "," r] > 0) list = list " " sprintf("%.2f", rate[path "," r] / rate["direct," r])
        if (list != "") printf "KXVM RESULT %s %s %.2f (rounds:%s)\n", k == 1 ? "ratio" : "relay-ratio", c, median(list), list
      }
    }' /tmp/runs.txt
done

# ---- tear-down: every path leaves the kernel clean ----
kx_client_ok "STOP USING,$device" || fail_with_log client-stop "STOP USING answered: $kx_reply"
kx_client_ok "EXIT" || fail_with_log client-exit "EXIT answered: $kx_reply"
kx_wait 60 kx_client_gone || fail_with_log client-exit "the client did not end after EXIT"
wait "$kx_client_pid" || fail_with_log client-exit "the client ended with status $?"
for vport in $direct_vport $relay_vport; do
  usbip-direct detach "$vport" || { kx_fail detach "detaching port $vport failed"; exit 1; }
done
kx_wait 30 kx_usb_gone "$vid" "$pid" || { kx_fail detach "$vid:$pid stayed after the detaches"; exit 1; }
kx_wait 30 kx_vhci_all_free || { kx_fail detach "a vhci_hcd port stayed in use"; kx_vhci_ports; exit 1; }
kx_pass done
