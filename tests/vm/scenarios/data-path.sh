# The data path through a real vhci_hcd (guest side; the host's test server
# runs data-path.json). USE puts the bulk loopback device on a port and the
# kernel enumerates it through the client; usbloop moves 4 MiB out and back
# in 16 KiB and in 64 KiB transfers, one at a time and then with eight in
# flight each way (the client then reads and sends several requests at
# once), comparing every byte; one isochronous transfer each way (the
# scenario adds endpoints 0x03 and 0x83 to the loopback's descriptors) ends
# with every packet whole, IN packets at their offsets; an IN request
# that nothing answers is cancelled and ends as cancelled, and the device
# still works after it; STOP USING takes it away and frees the port; EXIT
# ends the client with status 0, every port free and no request stuck in the
# kernel.
. /kx/lib.sh

device=kxvm-server.1
vid=1209
pid=0001

# What went wrong, with the client's log and the end of the kernel's.
fail_with_log() {
  kx_fail "$@"
  kx_show "$kx_client_log" "client.log|"
  dmesg | tail -40 | sed 's/^/dmesg| /'
  exit 1
}

loop() {
  step=$1
  shift
  if ! usbloop -d "$vid:$pid" "$@" > /tmp/loop.txt 2>&1; then
    kx_show /tmp/loop.txt "usbloop|"
    fail_with_log "$step" "usbloop $* failed"
  fi
  kx_show /tmp/loop.txt "usbloop|"
  kx_pass "$step"
}

kx_vhci_all_free || { kx_fail start "vhci_hcd ports in use before the client started"; kx_vhci_ports; exit 1; }
kx_client_start || fail_with_log start "the client did not open its command socket"
kx_wait 60 kx_client_lists "$device" || fail_with_log list "LIST never showed $device"

kx_client_ok "USE,$device" || fail_with_log use "USE answered: $kx_reply"
if ! kx_wait 60 kx_usb_ready "$vid" "$pid"; then
  kx_vhci_ports | sed 's/^/status| /'
  fail_with_log use "the kernel did not enumerate $vid:$pid"
fi
kx_pass use

loop loop-16k -n $((4 << 20)) -s 16384
loop loop-64k -n $((4 << 20)) -s 65536
loop queued-16k -n $((4 << 20)) -s 16384 -q 8
loop queued-64k -n $((4 << 20)) -s 65536 -q 8
loop isochronous -n 0 -I 8
# The server leaves an IN request with no data waiting; the kernel cancels
# it. The loopback after it in the same run shows the request took nothing.
loop unlink -u 1000 -n 65536 -s 16384
loop after-unlink -n $((256 << 10)) -s 16384

kx_client_ok "STOP USING,$device" || fail_with_log stop-using "STOP USING answered: $kx_reply"
kx_wait 30 kx_usb_gone "$vid" "$pid" || fail_with_log stop-using "$vid:$pid stayed after STOP USING"
if ! kx_wait 30 kx_vhci_all_free; then
  kx_vhci_ports | sed 's/^/status| /'
  fail_with_log stop-using "the port stayed in use after STOP USING"
fi
kx_pass stop-using

kx_client_ok "EXIT" || fail_with_log exit "EXIT answered: $kx_reply"
kx_wait 60 kx_client_gone || fail_with_log exit "the client did not end after EXIT"
wait "$kx_client_pid"
status=$?
[ "$status" -eq 0 ] || fail_with_log exit "the client ended with status $status"
if ! kx_wait 30 kx_vhci_all_free; then
  kx_vhci_ports | sed 's/^/status| /'
  fail_with_log exit "a vhci_hcd port stayed in use after the client ended"
fi
# A request the kernel still waited for would show as a hung task or as
# vhci_hcd complaining about a time-out.
if dmesg | grep -i -E "hung task|blocked for more than|vhci.*time.?out|usbip.*time.?out" > /tmp/stuck.txt; then
  kx_show /tmp/stuck.txt "stuck|"
  fail_with_log exit "the kernel reports a stuck request"
fi
kx_pass exit
