# Helpers for the guest's init and scenario scripts (busybox sh).

# The value of "kxvm.<name>=..." on the kernel command line.
kx_param() {
  for word in $(cat /proc/cmdline); do
    case $word in
      "kxvm.$1="*) echo "${word#*=}"; return 0 ;;
    esac
  done
  return 1
}

kx_pass() { echo "KXVM PASS $1"; }
kx_fail() {
  name=$1
  shift
  echo "KXVM FAIL $name $*"
}

# Whole seconds since the guest booted.
kx_now() {
  read -r up _ < /proc/uptime
  echo "${up%.*}"
}

# kx_wait SECONDS COMMAND...: runs COMMAND until it succeeds; gives up after
# SECONDS of guest time (and a matching number of tries).
kx_wait() {
  limit=$1
  shift
  start=$(kx_now)
  tries=$((limit * 5 + 1))
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    [ $(($(kx_now) - start)) -ge "$limit" ] && return 1
    tries=$((tries - 1))
    sleep 0.2
  done
  return 1
}

# Lets the serial line send everything written so far: setting the terminal
# attributes waits until the output queue has drained (a change to the same
# attributes suffices).
kx_drain_console() {
  settings=$(stty -F /dev/console -g 2> /dev/null) && stty -F /dev/console "$settings" 2> /dev/null
}

# Every port line of every vhci_hcd status file:
# hub port status speed devid sockfd busid.
kx_vhci_ports() {
  cat /sys/devices/platform/vhci_hcd.*/status* 2> /dev/null | grep -v '^hub'
}

# "port devid" for every port in use (status 006).
kx_vhci_used() { kx_vhci_ports | awk '$3 == "006" { print $2, $5 }'; }

# True when every port is free (status 004) and there are ports at all.
kx_vhci_all_free() {
  lines=$(kx_vhci_ports)
  [ -n "$lines" ] && ! echo "$lines" | awk '$3 != "004" { found = 1 } END { exit !found }'
}

# Prints a file with a prefix on each line, for the host's failure report.
kx_show() {
  [ -f "$1" ] && awk -v prefix="$2" '{ print prefix " " $0 }' "$1"
}

# True when the kernel has enumerated and configured a USB device VID:PID
# (four hex digits each, as sysfs shows them): its directory under
# /sys/bus/usb/devices and that of its first interface are there.
kx_usb_ready() {
  for dir in /sys/bus/usb/devices/*; do
    [ -r "$dir/idVendor" ] && [ "$(cat "$dir/idVendor")" = "$1" ] && [ "$(cat "$dir/idProduct")" = "$2" ] &&
      [ -n "$(cat "$dir/bConfigurationValue" 2> /dev/null)" ] && [ -d "$dir:1.0" ] && return 0
  done
  return 1
}

# True when no device VID:PID is left under /sys/bus/usb/devices.
kx_usb_gone() {
  for dir in /sys/bus/usb/devices/*; do
    [ -r "$dir/idVendor" ] && [ "$(cat "$dir/idVendor")" = "$1" ] && [ "$(cat "$dir/idProduct")" = "$2" ] && return 1
  done
  return 0
}

# ---- the client, for scenarios that run it ----
kx_client_log=/tmp/client.log

# Starts the client with the test server as its only server (from the manual
# list; automatic server finding off) and waits for its command socket;
# kx_client_pid is its process. $1, when given, is appended to the
# configuration file as it is.
kx_client_start() {
  kx_server_port=$(kx_param port) || return 1
  printf '[Settings]\nManualHubs=10.0.2.2:%s\n%s' "$kx_server_port" "${1:-}" > /tmp/kxclient.ini
  kxclient -c /tmp/kxclient.ini -l "$kx_client_log" -e &
  kx_client_pid=$!
  kx_wait 60 kx_client_ready
}
kx_client_ready() { grep -q "IPC available at" "$kx_client_log" 2> /dev/null; }

# Sends one command to the running client; true when it answered OK. The
# answer is in kx_reply.
kx_client_ok() {
  kx_reply=$(kxclient -t "$1" 2>&1) && [ "$kx_reply" = OK ]
}

# True when LIST shows the device name (server.address).
kx_client_lists() { kxclient -t "LIST" > /tmp/list.txt 2>&1 && grep -qF "($1)" /tmp/list.txt; }

# A child that has ended stays a zombie until the shell waits for it.
kx_client_gone() { [ ! -e "/proc/$kx_client_pid" ] || grep -q '^[0-9]* (.*) Z' "/proc/$kx_client_pid/stat"; }
