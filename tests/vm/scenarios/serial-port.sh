# A used serial device and debug mode through a real vhci_hcd (guest side;
# the host's test server runs serial-port.json, a CDC-ACM device). The
# kernel makes /dev/ttyACM0 for the used device, the client's device-event
# monitor reports it and LIST names it. Debug mode on and off switches the
# kernel's usbfs snooping, leaves both markers in the system log and
# extracts the lines between them; without a system log file it says why.
. /kx/lib.sh

device=kxvm-server.1
log=$kx_client_log
snoop=/sys/module/usbcore/parameters/usbfs_snoop
driver_log=/tmp/korvaldimex_driver.log

fail_with_log() {
  kx_fail "$@"
  kx_show "$log" "client.log|"
  kx_show /var/log/syslog "syslog|"
  exit 1
}

# The system log as a plain file, the way a classic syslog daemon keeps it.
mkdir -p /var/log
syslogd -O /var/log/syslog || { kx_fail syslog "busybox syslogd did not start"; exit 1; }
syslog_up() { logger -t kxvm "syslog ready" && grep -q "syslog ready" /var/log/syslog 2> /dev/null; }
kx_wait 30 syslog_up || { kx_fail syslog "no line reached /var/log/syslog"; exit 1; }

kx_client_start || fail_with_log start "the client did not open its command socket"
kx_pass start
kx_wait 60 kx_client_lists "$device" || fail_with_log list "LIST never showed $device"

kx_client_ok "USE,$device" || fail_with_log use "USE answered: $kx_reply"
tty_made() { [ -c /dev/ttyACM0 ]; }
kx_wait 60 tty_made || fail_with_log use "no /dev/ttyACM0 after USE"
kx_pass tty

# The monitor's report, matched to the used device, shows in LIST.
named() { kxclient -t "LIST" > /tmp/list.txt 2>&1 && grep -qF "(/dev/ttyACM0) " /tmp/list.txt; }
if ! kx_wait 60 named; then
  kx_show /tmp/list.txt "LIST|"
  fail_with_log list-port "LIST never named /dev/ttyACM0"
fi
kx_pass list-port

# And in the client-state document, on the used device's element.
kxclient -t "GET CLIENT STATE" > /tmp/state.xml 2>&1
if ! grep -q '<device .*comPortName="/dev/ttyACM0" autoUse=' /tmp/state.xml; then
  kx_show /tmp/state.xml "STATE|"
  fail_with_log state-port "GET CLIENT STATE did not name /dev/ttyACM0"
fi
kx_pass state-port

# The port works: what goes out comes back (the device echoes).
stty -F /dev/ttyACM0 raw -echo 2> /dev/null
exec 3<> /dev/ttyACM0
printf 'kx-ping\n' >&3
read -r -t 20 echoed <&3 || true
exec 3>&-
[ "$echoed" = kx-ping ] || fail_with_log echo "the serial port answered '$echoed'"
kx_pass echo

# Debug mode is switched by its event (5), posted through the local command
# that posts any event; the same event switches it off.
debug_mode_event='EVT,<StringPayload eventId="5"/>'

# Debug mode on: snooping on and the start marker in the system log.
kx_client_ok "$debug_mode_event" || fail_with_log debug-on "debug mode event answered: $kx_reply"
snoop_is() { [ "$(cat "$snoop")" = "$1" ]; }
kx_wait 30 snoop_is Y || fail_with_log debug-on "usbfs_snoop is $(cat "$snoop"), not Y"
start_marked() { grep -q "kxui debug on [0-9]*, 1" /var/log/syslog; }
kx_wait 30 start_marked || fail_with_log debug-on "no start marker in the system log"
grep -q "defaulting to YES" "$log" || fail_with_log debug-on "the question was not answered in the log"
kx_pass debug-on

# Some traffic while snooping; then debug mode off extracts the run.
exec 3<> /dev/ttyACM0
printf 'kx-snooped\n' >&3
read -r -t 20 echoed <&3 || true
exec 3>&-
rm -f "$driver_log"
kx_client_ok "$debug_mode_event" || fail_with_log debug-off "debug mode event answered: $kx_reply"
kx_wait 30 snoop_is N || fail_with_log debug-off "usbfs_snoop is $(cat "$snoop"), not N"
extracted() { grep -q "Debugging information can be found on this machine in $driver_log" "$log"; }
kx_wait 30 extracted || fail_with_log debug-off "no message about the extracted log"
marker=$(sed -n 's/.*kxui debug on \([0-9]*\), 1.*/\1/p' "$driver_log" | head -n 1)
[ -n "$marker" ] || { kx_show "$driver_log" "driver.log|"; fail_with_log debug-off "$driver_log lacks the start marker"; }
tail -n 1 "$driver_log" | grep -q "kxui debug off $marker, 0" ||
  { kx_show "$driver_log" "driver.log|"; fail_with_log debug-off "$driver_log does not end with the end marker"; }
[ "$(stat -c %a "$driver_log")" = 600 ] || fail_with_log debug-off "$driver_log is not mode 600"
kx_pass debug-off

# Without a system log file the user is told why nothing was extracted.
killall syslogd
rm -f /var/log/syslog
kx_client_ok "$debug_mode_event" || fail_with_log no-syslog "debug mode event answered: $kx_reply"
kx_wait 30 snoop_is Y || fail_with_log no-syslog "usbfs_snoop is $(cat "$snoop"), not Y"
kx_client_ok "$debug_mode_event" || fail_with_log no-syslog "debug mode event answered: $kx_reply"
refused() { grep -q "could not be extracted: cannot read /var/log/syslog" "$log"; }
kx_wait 30 refused || fail_with_log no-syslog "no message naming the missing system log"
kx_pass no-syslog

kx_client_ok "STOP USING,$device" || fail_with_log stop-using "STOP USING answered: $kx_reply"
kx_wait 30 kx_vhci_all_free || fail_with_log stop-using "a vhci_hcd port stayed in use after STOP USING"
unnamed() { kxclient -t "LIST" > /tmp/list.txt 2>&1 && ! grep -qF "(/dev/ttyACM0)" /tmp/list.txt; }
kx_wait 30 unnamed || fail_with_log stop-using "LIST still names /dev/ttyACM0 after STOP USING"
kx_pass stop-using

kx_client_ok "EXIT" || fail_with_log exit "EXIT answered: $kx_reply"
kx_wait 60 kx_client_gone || fail_with_log exit "the client did not end after EXIT"
kx_pass exit
