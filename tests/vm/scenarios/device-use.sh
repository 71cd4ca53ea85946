# Device use through a real vhci_hcd (guest side; the host's test server runs
# device-use.json). The client finds the server from its manual list and
# lists its device; USE puts it on a vhci_hcd port under the client's first
# local device id; STOP USING frees the port; USE again takes one; EXIT ends
# the client with status 0 and every port free.
. /kx/lib.sh

device=kxvm-server.1
# The first local device address the client hands out, as the status file
# shows it.
devid=00000004
log=/tmp/client.log

fail_with_log() {
  kx_fail "$@"
  kx_show "$log" "client.log|"
  exit 1
}

port=$(kx_param port) || { kx_fail config "no kxvm.port= on the kernel command line"; exit 1; }
kx_vhci_all_free || { kx_fail start "vhci_hcd ports in use before the client started"; kx_vhci_ports; exit 1; }

cat > /tmp/kxclient.ini << EOF
[Settings]
ManualHubs=10.0.2.2:$port
EOF

# Automatic server finding off: the manual entry is the only server.
kxclient -c /tmp/kxclient.ini -l "$log" -e &
client=$!

client_ready() { grep -q "IPC available at" "$log" 2> /dev/null; }
kx_wait 60 client_ready || fail_with_log start "the client did not open its command socket"
kx_pass start

listed() { kxclient -t "LIST" > /tmp/list.txt 2>&1 && grep -qF "($device)" /tmp/list.txt; }
if ! kx_wait 60 listed; then
  kx_show /tmp/list.txt "LIST|"
  fail_with_log list "LIST never showed $device"
fi
kx_pass list

one_port_used() { [ "$(kx_vhci_used | awk '{ print $2 }')" = "$devid" ]; }

# USE answers once the client has attached the device the server lent it.
use_device() {
  reply=$(kxclient -t "USE,$device" 2>&1) || fail_with_log "$1" "USE answered: $reply"
  [ "$reply" = OK ] || fail_with_log "$1" "USE answered: $reply"
  if ! kx_wait 30 one_port_used; then
    kx_vhci_ports | sed 's/^/status| /'
    fail_with_log "$1" "no single vhci_hcd port in use (status 006) with device id $devid"
  fi
  kx_pass "$1"
}

use_device use

reply=$(kxclient -t "STOP USING,$device" 2>&1) || fail_with_log stop-using "STOP USING answered: $reply"
[ "$reply" = OK ] || fail_with_log stop-using "STOP USING answered: $reply"
if ! kx_wait 30 kx_vhci_all_free; then
  kx_vhci_ports | sed 's/^/status| /'
  fail_with_log stop-using "a vhci_hcd port stayed in use after STOP USING"
fi
kx_pass stop-using

use_device use-again

reply=$(kxclient -t "EXIT" 2>&1) || fail_with_log exit "EXIT answered: $reply"
# A child that has ended stays a zombie until the shell waits for it.
client_gone() { [ ! -e "/proc/$client" ] || grep -q '^[0-9]* (.*) Z' "/proc/$client/stat"; }
kx_wait 60 client_gone || fail_with_log exit "the client did not end after EXIT"
wait "$client"
status=$?
[ "$status" -eq 0 ] || fail_with_log exit "the client ended with status $status"
if ! kx_wait 30 kx_vhci_all_free; then
  kx_vhci_ports | sed 's/^/status| /'
  fail_with_log exit "a vhci_hcd port stayed in use after the client ended"
fi
kx_pass exit
