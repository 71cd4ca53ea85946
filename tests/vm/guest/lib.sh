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
