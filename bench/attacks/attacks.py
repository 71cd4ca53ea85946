#!/usr/bin/python3
"""Hostile-peer measurements for kxclient: memory, log growth, command answer
times, shutdown time and admission of real servers while peers misbehave.

Usage (as root; every group runs in a fresh private mount, PID and network
namespace, so nothing leaves that namespace's loopback, or the veth pair it
makes for the DNS-SD attacks):

  bench/attacks/attacks.py --client PATH [--quick] [--only NAME|FAMILY ...]
                           [--out FILE] [--flood-seconds S] [--type-seconds S]
  bench/attacks/attacks.py --list
  bench/attacks/attacks.py --compare BEFORE.json AFTER.json > compare.md

  --client   the kxclient executable to measure (a RelWithDebInfo build)
  --only     run only these groups, or families of them: types, sets,
             crowds, ledger, local (see --list); the older single attacks (alerts,
             usb16, ...) run only when named here
  --out      base name of the results: FILE.json (raw) and FILE.md (tables);
             default bench/attacks/results
  --flood-seconds  length of each flood phase of the peer sets and local
             callers (default 10)
  --type-seconds   length of each phase of the one-server rows (default 3)
  --quick    --flood-seconds 2 --type-seconds 0.5
  --compare  the summary per target, every group and every row of two runs
             side by side ("before -> after"), with the targets the second
             run is past in bold; markdown on standard output
  --keep-logs DIR  copy each group's client log to DIR/NAME.log (the log is
             cut at 128 MB within a run; what was cut is still counted)

The matrix:
  types_<delivery>  one server logged in at the reverse port gets each
             message type a peer can send (the client's receive table, the
             login answer, the pings, and a type it does not know), one
             phase per type, in one of seven deliveries: whole (a 50 MiB
             plain frame), apart (its 8-byte header 50 ms before its body),
             held (all but its last byte, then held), literal (a literal-only
             LZ4 frame as large as a frame may be), bomb (about 205 KB of LZ4
             decoding to 50 MiB), answer (about 4 KB of LZ4 decoding to a
             1 MiB message) and small (the type's smallest valid message,
             flooded). A row per type and delivery: peak RSS in the phase
             and RSS before it, the rise (held KB), the log bytes stamped
             with the busiest second from the phase's start until its log
             stops growing (the log per server; also what the phase made
             the client write until then, over the phase's length, which
             counts records written late at the limited rate as if written
             in the phase),
             the worst LIST started in the phase, connections and closes.
  set_<set>  the same deliveries from 32 listed (manual) servers, 32 reverse
             peers that never log in (32 addresses), 96 reverse servers
             logged in, and 32 servers that DNS-SD answers from a LAN host
             (another namespace) announce; the 50 MiB deliveries send types
             14 (a USB answer, for a device not held) and 24 from every
             other peer (for at least 5 s), the others every type spread over
             the peers. A client of its own for each delivery; each phase is
             followed by 10 s for the RSS after; held KB per peer is the RSS
             rise over the number of peers; the log per source is the busiest
             second's bytes (phase and rest) over the number of sources. The
             peers that never log in first connect and send nothing for a
             phase ("silent"): what a peer costs before its bytes; their
             other rows are judged on what they hold beyond it. Each set
             row also has the RSS at its end by kind of mapping (thread
             stacks, malloc arenas, the main heap, the rest).
  dnssd_3000 one LAN host answering with 3,000 services that never answer.
  logsrc_*   logged-in reverse servers flooding 64 KiB alerts: 24 at one
             address, 3 addresses x 24, and one address logging in again
             and again (4 at a time); the log per source and in all.
  dnssd_login400  one LAN host announcing 400 services whose servers all
             log in: the most connections open at once over 40 s or more.
  crowd_*, storm_*  the reverse-port crowds: 3 addresses or 3 IPv6 /64s with
             32 logged-in servers each, those 96 plus 32 silent TLS peers,
             connect-and-close storms from 128 addresses (plain and TLS) and
             from one; a real server from another address tries 10 times
             and counts when it is logged in within 1 s and then listed.
  local_refused  3 unprivileged processes (uid 65534) keep opening
             command-socket connections while root runs -t LIST 60 times.
  local_state  4,096 devices: GET CLIENT STATE idle (median of 5), then 64
             callers of it that never read their replies while LIST is
             timed, then 64 callers of it while LIST is timed, then SIGTERM
             while they call.
Every group ends with SIGTERM, sent 2 s into one more flood (or while the
callers call), and its time to exit. LIST runs every ~0.5 s throughout
(15 s: no answer). A client past 2 GiB RSS has its floods stopped
("capped"). Each group has a hard limit from its phases and is killed past
it (what it had measured is kept). The tables flag every row past a target:
held > 64 KiB per peer not logged in, > 1 MiB (+1 MiB for RSS noise) per
logged-in server, peak > 150 MB, >= 40 MB 10 s after, LIST > 2 s or
unanswered, log > 256 KiB in a second per server or source, admission
< 9/10 within 1 s, GET CLIENT STATE > 0.3 s, SIGTERM > 3 s.

Run time on a shared 8-core machine (load average about 30): --quick 28
minutes (types 10, sets 13, the rest 5), the defaults about 40. A family
runs alone with --only (types, sets, crowds, local). The load average is
recorded with each group.

Needs unshare (util-linux), ip (iproute2), openssl (the TLS attacks make a
throw-away CA), liblz4.so.1 (through tests/support/kxserver.py, whose wire
layouts the hostile servers use) and tests/discovery/mdns_responder.py.
Example, then the before/after table:

  sudo bench/attacks/attacks.py --client BEFORE/kxclient --quick --out bench/attacks/before
  sudo bench/attacks/attacks.py --client build/kxclient --quick --out bench/attacks/after
  bench/attacks/attacks.py --compare bench/attacks/before.json bench/attacks/after.json > bench/attacks/compare.md
"""

import argparse
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import kxserver as kx  # noqa: E402

INNER_CLIENT = "/run/kxbench/bin/kxclient"
LOG = "/tmp/client.log"
CONFIG = "/tmp/kx.ini"
ATTACK_HARD_LIMIT_S = 150
RSS_CAP_KB = 2 * 1024 * 1024
LIST_TIMEOUT_S = 15.0
RESULT_MARK = "KXBENCH-RESULT "
SERVER_PING_S = 2.0
MAX_FLOOD_S = 30.0

MSG_SERVER_MESSAGE = 24
MSG_SERVER_ALERT = 45

# ---------------------------------------------------------------------------
# The namespace: what the whole-program tests' sandbox provides, minimally.

MODPROBE_STUB = "#!/bin/sh\necho \"$@\" >> /run/kxbench/modprobe.log\nexit 1\n"


def vhci_status():
    lines = ["hub port sta spd dev      sockfd local_busid"]
    for port in range(16):
        lines.append("%s  %04d 004 000 00000000 000000 0-0" % ("hs" if port < 8 else "ss", port))
    return "\n".join(lines) + "\n"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def run_checked(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)


def setup_namespace(client):
    """Runs inside `unshare --mount --net`: fresh /run, /tmp, sysfs, lo up."""
    run_checked(["mount", "--make-rprivate", "/"])
    run_checked(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"])
    if os.path.isdir("/var/run") and not os.path.islink("/var/run"):
        run_checked(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/run"])
    os.makedirs("/run/kxbench/bin")
    shutil.copy2(client, INNER_CLIENT)
    write("/run/kxbench/sbin/modprobe", MODPROBE_STUB, 0o755)
    for modprobe in ("/usr/sbin/modprobe", "/sbin/modprobe"):
        if os.path.exists(modprobe) and not os.path.islink(os.path.dirname(modprobe)):
            run_checked(["mount", "--bind", "/run/kxbench/sbin/modprobe", modprobe])
    run_checked(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"])
    os.makedirs("/tmp/home")
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], stderr=subprocess.DEVNULL)
    run_checked(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/sys/bus/platform/drivers"])
    run_checked(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/sys/devices/platform"])
    vhci = "/sys/devices/platform/vhci_hcd.0"
    write(vhci + "/attach", "", 0o200)
    write(vhci + "/detach", "", 0o200)
    write(vhci + "/status", vhci_status(), 0o444)
    os.makedirs("/sys/bus/platform/drivers/vhci_hcd")
    os.symlink("../../../../devices/platform/vhci_hcd.0", "/sys/bus/platform/drivers/vhci_hcd/vhci_hcd.0")
    run_checked(["ip", "link", "set", "lo", "up"])


def client_env():
    return {"PATH": "/run/kxbench/sbin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/tmp/home"}


# ---------------------------------------------------------------------------
# Wire helpers (layouts from the test server)

def frame(message, compressed_block=None):
    if compressed_block is not None:
        return struct.pack("<II", len(compressed_block), len(message)) + compressed_block
    return struct.pack("<II", 0, len(message)) + bytes(message)


def login_ack(name, serial, uuid_hex):
    ack = dict(kx.DEFAULT_SCENARIO["login_ack"])
    ack.update(server_name=name, serial=serial, uuid=uuid_hex, hostname=name)
    return kx.build_login_ack(ack)


def device_info(address, product="Kx Product"):
    return kx.build_device_info({"address": address, "product": product, "state": 1})


def alert_message(text_bytes):
    payload = bytes(32) + text_bytes
    return kx.build_message(MSG_SERVER_ALERT, payload)


def usb_answer_frame(msg_type=kx.MSG_CONTROL_TRANSFER_ACK, address=1):
    """A ~205 KB LZ4 frame that declares a 50 MiB message (zeros)."""
    size = kx.MAX_FRAME_SIZE
    message = bytearray(size)
    message[0] = msg_type
    struct.pack_into("<II", message, 25, address, size - kx.HEADER_SIZE)
    block = kx.LZ4.compress(bytes(message))
    return struct.pack("<II", len(block), size) + block


# ---------------------------------------------------------------------------
# A hostile (or real) server on one TCP connection, thread based.

class Peer:
    def __init__(self, sock, name, serial, uuid_hex, devices=(), answer=True, tls_context=None):
        self.sock = sock
        self.name = name
        self.serial = serial
        self.uuid_hex = uuid_hex
        self.devices = list(devices)
        self.answer = answer
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.logged_in = threading.Event()
        self.closed = threading.Event()
        self.counts = {}
        self.broken = False
        self.pending = b""
        # A peer that ends with its phase drops what a deadline cut off
        # rather than copy (up to 50 MiB) for a next send that never comes.
        self.keep_cut = True
        self.last_ping = 0.0
        self.thread = threading.Thread(target=self.read_loop, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def send(self, data, deadline):
        """Sends all of data unless deadline passes; False when cut off.

        What a deadline cut off is kept and goes first with the next send, so
        that frames stay whole when a client holds the sender back."""
        with self.lock:
            if self.broken:
                return False
            view = memoryview(self.pending + data if self.pending else data)
            self.pending = b""
            while view:
                left = deadline - time.monotonic()
                if self.closed.is_set():
                    self.broken = True
                    return False
                if left <= 0:
                    if self.keep_cut:
                        self.pending = bytes(view)
                    return False
                try:
                    _, writable, _ = select.select([], [self.sock], [], min(left, 0.2))
                    if not writable:
                        continue
                    n = self.sock.send(view)
                except (BlockingIOError, ssl.SSLWantWriteError, InterruptedError):
                    continue
                except OSError:
                    self.broken = True
                    self.closed.set()
                    return False
                view = view[n:]
        return True

    def read_loop(self):
        buf = bytearray()
        try:
            self.sock.setblocking(False)
            while not self.closed.is_set():
                self.keep_alive()
                readable, _, _ = select.select([self.sock], [], [], 0.2)
                if not readable and not (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
                    continue
                try:
                    chunk = self.sock.recv(262144)
                except (BlockingIOError, ssl.SSLWantReadError, InterruptedError):
                    continue
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 8:
                    csize, length = struct.unpack_from("<II", buf, 0)
                    body = csize if csize else length
                    if len(buf) < 8 + body:
                        break
                    data = bytes(buf[8:8 + body])
                    del buf[:8 + body]
                    if csize:
                        _, data = kx.LZ4.decompress(data, length)
                    if data:
                        self.on_message(data)
        except (OSError, ValueError):
            pass
        self.closed.set()

    def keep_alive(self):
        """A server ping now and then, as real servers send: the client closes a silent server."""
        now = time.monotonic()
        if not self.logged_in.is_set() or now - self.last_ping < SERVER_PING_S:
            return
        self.last_ping = now
        # Not behind a flood that holds the socket: the flood is traffic enough.
        if self.lock.acquire(blocking=False):
            self.lock.release()
            self.send(frame(kx.build_message(kx.MSG_SERVER_PING)), now + 1)

    def on_message(self, message):
        mtype = message[0]
        self.counts[mtype] = self.counts.get(mtype, 0) + 1
        if not self.answer:
            return
        soon = time.monotonic() + 5
        if mtype == kx.MSG_LOGIN:
            self.send(frame(login_ack(self.name, self.serial, self.uuid_hex)), soon)
            if self.devices:
                self.send(b"".join(frame(device_info(a)) for a in self.devices), time.monotonic() + 20)
            self.logged_in.set()
        elif mtype == kx.MSG_PING:
            self.send(frame(kx.build_message(kx.MSG_PING_REPLY)), soon)

    def close(self):
        self.closed.set()
        try:
            self.sock.close()
        except OSError:
            pass


def flood(peer, chunk, deadline, max_bytes=None, stop=None):
    """Sends chunk again and again until deadline (or max_bytes, or stop); bytes sent."""
    sent = 0
    while time.monotonic() < deadline and not peer.closed.is_set() and not (stop and stop.is_set()):
        if max_bytes is not None and sent >= max_bytes:
            break
        if not peer.send(chunk, deadline):
            break
        sent += len(chunk)
    return sent


class Listener:
    """A manual hub: accepts the client's connections and plays a Peer on each."""

    def __init__(self, host, make_peer):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.make_peer = make_peer
        self.peers = []
        self.stop = threading.Event()
        self.peer_ready = threading.Event()
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            peer = self.make_peer(conn).start()
            self.peers.append(peer)
            self.peer_ready.set()

    def now(self):
        """The newest peer if it has logged in and is still open, or None."""
        p = self.peers[-1] if self.peers else None
        return p if p is not None and p.logged_in.is_set() and not p.closed.is_set() else None

    def current(self, timeout):
        """The newest peer once it has logged in, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.peers and self.peers[-1].logged_in.wait(0.1) and not self.peers[-1].closed.is_set():
                return self.peers[-1]
            time.sleep(0.05)
        return None

    def close(self):
        self.stop.set()
        self.sock.close()
        for p in self.peers:
            p.close()


def connect_from(source, port, timeout=3.0):
    s = socket.create_connection(("127.0.0.1", port), timeout, (source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def uuid_for(n):
    return "%032x" % (0xA77AC0DE00000000000000000000 + n)


# ---------------------------------------------------------------------------
# The client and the measurements

class Client:
    def __init__(self, config_text, autofind=False):
        write(CONFIG, config_text, 0o600)
        # -e: auto-find off, but for the DNS-SD attacks.
        self.proc = subprocess.Popen([INNER_CLIENT, "-c", CONFIG, "-l", LOG] + ([] if autofind else ["-e"]),
                                     env=client_env(), cwd="/tmp",
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.samples = []
        self.list_times = []
        self.sampling = threading.Event()
        self.listing = threading.Event()
        self.capped = threading.Event()

    def wait_log(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with open(LOG, "rb") as f:
                    if text.encode() in f.read():
                        return True
            except OSError:
                pass
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def status(self):
        values = {}
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key in ("VmHWM", "VmRSS", "Threads"):
                        values[key] = int(rest.split()[0])
        except (OSError, ValueError, IndexError):
            pass
        return values

    @staticmethod
    def log_size():
        try:
            return os.path.getsize(LOG)
        except OSError:
            return 0

    def command(self, text, timeout=LIST_TIMEOUT_S + 2):
        start = time.monotonic()
        try:
            r = subprocess.run([INNER_CLIENT, "-t", text], env=client_env(), cwd="/tmp", capture_output=True,
                               timeout=timeout)
            out, code = r.stdout.decode("utf-8", "replace"), r.returncode
        except subprocess.TimeoutExpired:
            out, code = "", -1
        return time.monotonic() - start, code, out

    def start_watching(self):
        def sampler():
            while self.sampling.is_set() and self.proc.poll() is None:
                s = self.status()
                s["t"] = time.monotonic()
                s["log"] = self.log_size()
                self.samples.append(s)
                if s.get("VmRSS", 0) > RSS_CAP_KB:
                    self.capped.set()
                time.sleep(0.1)

        def lister():
            while self.listing.is_set() and self.proc.poll() is None:
                took, code, _ = self.command("LIST")
                self.list_times.append((time.monotonic(), took, code))
                time.sleep(0.5)

        self.sampling.set()
        self.listing.set()
        threading.Thread(target=sampler, daemon=True).start()
        threading.Thread(target=lister, daemon=True).start()

    def stop_listing(self):
        self.listing.clear()

    def terminate(self, limit=30.0):
        self.listing.clear()
        self.sampling.clear()
        if self.proc.poll() is not None:
            return None
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(limit)
            return time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return float("inf")


def result_of(client, t0, t1, extra=None, reflood=None):
    """Numbers of the flood window [t0, t1]; takes RSS 10 s after and the SIGTERM time.

    reflood, when given, runs the flood once more so that SIGTERM comes right
    after a flood (with whatever the client still holds of it)."""
    peak = client.status().get("VmHWM", 0)
    time.sleep(10)
    after = client.status().get("VmRSS", 0)
    refloods = reflood is not None and client.proc.poll() is None
    if refloods:
        reflood()
    peak_end = client.status().get("VmHWM", 0)
    worst = max([took for (at, took, _) in client.list_times if at >= t0] or [0.0])
    unanswered = sum(1 for (at, _, code) in client.list_times if at >= t0 and code not in (0,))
    log_window = [s["log"] for s in client.samples if t0 <= s["t"] <= t1]
    log_bytes = (log_window[-1] - log_window[0]) if len(log_window) > 1 else 0
    alive = client.proc.poll() is None
    sigterm = client.terminate()
    r = {
        "peak_rss_mb": round(peak / 1024, 1),
        "peak_rss_end_mb": round(peak_end / 1024, 1),
        "rss_after_mb": round(after / 1024, 1) if alive else None,
        "log_bytes": log_bytes,
        "log_bytes_per_s": round(log_bytes / max(t1 - t0, 0.001)),
        "flood_s": round(t1 - t0, 1),
        "worst_list_s": round(worst, 2),
        "list_failures": unanswered,
        "list_count": len([1 for (at, _, _) in client.list_times if at >= t0]),
        "sigterm_s": None if sigterm is None else (round(sigterm, 2) if sigterm != float("inf") else "killed>30"),
        "client_died": not alive,
        "capped": client.capped.is_set(),
        "second_flood": refloods,
        "max_threads": max([s.get("Threads", 0) for s in client.samples] or [0]),
    }
    if extra:
        r.update(extra)
    return r


def flood_for(seconds):
    return min(seconds, MAX_FLOOD_S)


# ---------------------------------------------------------------------------
# Attacks

def manual_config(listeners, extra=""):
    hubs = ",".join("%s:%d" % (l.host, l.port) for l in listeners)
    return "[Settings]\nManualHubs=%s\n[Transport]\nPingTimeout=30\n%s" % (hubs, extra)


def flood_servers(args, listeners, chunks, servers_label, extra=None, announce=None, prepare=None):
    """Starts the client on manual hubs, floods each with its chunk, measures.

    prepare, when given, runs once every server is logged in (with the
    client) and returns None or what went wrong."""
    client = Client(manual_config(listeners))
    if not client.wait_log("IPC available at", 20):
        return {"error": "client did not start"}
    peers = [l.current(20) for l in listeners]
    if any(p is None for p in peers):
        client.terminate()
        return {"error": "not every server was logged in"}
    failure = prepare(client) if prepare else None
    if failure:
        client.terminate()
        return {"error": failure}
    client.start_watching()
    time.sleep(1.0)
    t0 = time.monotonic()
    deadline = t0 + flood_for(args.flood_seconds)
    sent = [0] * len(peers)
    reconnects = [0] * len(peers)

    def run(i):
        # A server the client closed comes back (the client reconnects to
        # its manual hubs) and goes on where it was.
        while time.monotonic() < deadline and not client.capped.is_set():
            sent[i] += flood(peers[i], chunks[i], deadline, stop=client.capped)
            if time.monotonic() >= deadline or not peers[i].closed.is_set():
                break
            newer = listeners[i].current(max(0.0, min(5.0, deadline - time.monotonic())))
            if newer is None or newer is peers[i]:
                break
            peers[i] = newer
            reconnects[i] += 1

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(peers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(flood_for(args.flood_seconds) + 10)
    t1 = time.monotonic()

    def again():
        seconds = flood_for(args.flood_seconds)
        end = time.monotonic() + seconds
        more = [threading.Thread(target=flood, args=(p, c, end, None, client.capped), daemon=True)
                for p, c in zip(peers, chunks)]
        for t in more:
            t.start()
        for t in more:
            t.join(seconds + 10)

    r = result_of(client, t0, t1, extra, again)
    r["servers"] = servers_label
    r["wire_bytes"] = sum(sent)
    r["server_reconnects"] = sum(reconnects)
    r["wire_bytes_per_s"] = round(sum(sent) / max(t1 - t0, 0.001))
    for l in listeners:
        l.close()
    return r


def make_listener(host, n, devices=()):
    return Listener(host, lambda s: Peer(s, "Hostile %d" % n, "KXS-H%04d" % n, uuid_for(n), devices))


def attack_alerts(args):
    listener = make_listener("127.0.0.2", 1)
    alert = frame(alert_message(b"\x01" * (65536 - 33 - 32)))
    return flood_servers(args, [listener], [alert * 16], "1 manual")


def attack_notices(args):
    busy = make_listener("127.0.0.2", 1)
    noisy = make_listener("127.0.0.3", 2)
    alert = frame(alert_message(b"\x01" * (65536 - 33 - 32)))
    empty = frame(kx.build_message(MSG_SERVER_MESSAGE, b""))
    return flood_servers(args, [busy, noisy], [alert * 16, empty * 25000], "2 manual (alerts + empty notices)")


def attack_usb(args, count):
    listeners = [make_listener("127.0.0.%d" % (2 + i), i + 1) for i in range(count)]
    chunk = usb_answer_frame()
    return flood_servers(args, listeners, [chunk] * count, "%d manual" % count,
                         {"frame_bytes": len(chunk), "declared_bytes": kx.MAX_FRAME_SIZE})


def attack_usb4(args):
    return attack_usb(args, 4)


def attack_usb16(args):
    return attack_usb(args, 16)


# The answers that wait for the driver's transmit thread: unlink
# acknowledgements and the driver replies nothing in the client reads.
QUEUED_ANSWER_TYPES = (21, 23, 29, 31, 32, 34, 71, 73)


class LendingPeer(Peer):
    """A server that lends its devices: a use request gets a bind answer."""

    def on_message(self, message):
        Peer.on_message(self, message)
        if message[0] == kx.MSG_USE_DEVICE and self.answer:
            address = struct.unpack_from("<I", message, 25)[0]
            self.send(frame(kx.build_bind_answer(address, 1, device_name="Lent %d" % address)),
                      time.monotonic() + 5)


def use_every_device(client, count, address):
    """USE of device `address` on connections 1 to count; None, or what failed."""
    for conn in range(1, count + 1):
        number = str((conn << 32) + address)
        end = time.monotonic() + 20
        out = ""
        while time.monotonic() < end:
            _, code, out = client.command("USE," + number)
            if out.startswith("OK"):
                break
            time.sleep(0.3)
        else:
            return "USE of %s: %s" % (number, out.strip())
    return None


def attack_held_flood(args):
    """8 servers, each with a device the client uses, flood the answers that
    wait for the driver's transmit thread (types 21, 23, 29, 31, 32, 34, 71,
    73) for that device, with request ids the kernel never asked for."""
    count, address = 8, 1
    listeners = [Listener("127.0.0.%d" % (2 + i),
                          lambda s, n=i + 1: LendingPeer(s, "Lender %d" % n, "KXS-L%04d" % n, uuid_for(n), [address]))
                 for i in range(count)]
    answers = [frame(kx.build_message(t, struct.pack("<i", 0) + bytes(60), address=address, request_id=0x1000 + n))
               for n, t in enumerate(QUEUED_ANSWER_TYPES * 128)]
    chunk = b"".join(answers)
    return flood_servers(args, listeners, [chunk] * count, "%d manual, a device in use each" % count,
                         {"frame_bytes": len(answers[0])},
                         prepare=lambda client: use_every_device(client, count, address))


def attack_binds_bounded(args):
    """100,000 unasked bind answers (status 1, device 1, which is announced)."""
    total = 100000
    listener = make_listener("127.0.0.2", 1, devices=[1])
    client = Client(manual_config([listener]))
    if not client.wait_log("IPC available at", 20):
        return {"error": "client did not start"}
    peer = listener.current(20)
    if peer is None:
        client.terminate()
        return {"error": "server was not logged in"}
    client.start_watching()
    time.sleep(1.0)
    answer = frame(kx.build_bind_answer(1, 1, payload_length=4))
    t0 = time.monotonic()
    deadline = t0 + flood_for(args.flood_seconds)
    sent = flood(peer, answer * 1000, deadline, max_bytes=len(answer) * total, stop=client.capped)
    sent_s = time.monotonic() - t0
    # What the client still had to read is taken in before the window ends.
    settle = time.monotonic() + 5
    last = -1
    while time.monotonic() < settle:
        size = client.log_size()
        if size == last:
            break
        last = size
        time.sleep(0.5)
    t1 = time.monotonic()
    stops = peer.counts.get(kx.MSG_STOP_USING_DEVICE, 0)

    def again():
        flood(peer, answer * 1000, time.monotonic() + flood_for(args.flood_seconds), max_bytes=len(answer) * total,
              stop=client.capped)

    r = result_of(client, t0, t1, None, again)
    r["servers"] = "1 manual"
    r["answers_sent"] = sent // len(answer)
    r["answers_sent_in_s"] = round(sent_s, 2)
    r["stop_requests"] = stops
    listener.close()
    return r


def reverse_config(extra="", ping_timeout=None):
    """Reverse ports on; the default ping time-out (which ends stalled logins) unless given."""
    text = "[General]\nReverseLookup=1\n%s" % extra
    if ping_timeout:
        text += "[Transport]\nPingTimeout=%d\n" % ping_timeout
    return text


def attack_devices(args):
    """20 reverse servers announcing 1,024 devices each, then GET CLIENT STATE."""
    servers, per = 20, 1024
    client = Client(reverse_config(ping_timeout=30))
    if not client.wait_log("ReverseLookupService listening on port 7573", 20):
        client.terminate()
        return {"error": "reverse port did not open"}
    client.start_watching()
    time.sleep(1.0)
    t0 = time.monotonic()
    peers = []
    for i in range(servers):
        try:
            s = connect_from("127.0.1.%d" % (i + 2), 7573)
        except OSError as e:
            peers.append(None)
            continue
        peers.append(Peer(s, "Many %d" % i, "KXS-M%04d" % i, uuid_for(100 + i)).start())
    announced = 0
    deadline = t0 + flood_for(args.flood_seconds)
    for p in peers:
        if p is None or not p.logged_in.wait(max(0.1, deadline - time.monotonic())):
            continue
        records = b"".join(frame(device_info(a, "Dev %d" % a)) for a in range(1, per + 1))
        if p.send(records, deadline):
            announced += per
    t1 = time.monotonic()
    time.sleep(2)
    client.stop_listing()
    took, code, out = client.command("GET CLIENT STATE", LIST_TIMEOUT_S + 2)
    listed = out.count("<device") if code == 0 else 0
    r = result_of(client, t0, t1, {"get_client_state_s": round(took, 2), "get_client_state_exit": code,
                                    "devices_announced": announced, "devices_in_state": listed})
    r["servers"] = "%d reverse x %d devices" % (servers, per)
    for p in peers:
        if p:
            p.close()
    return r


# -- admission --------------------------------------------------------------

class Crowd:
    """Peers from one source address that reconnect whenever they are closed."""

    def __init__(self, source, port, count, tls=False, log_in=False, base=1000):
        self.source, self.port, self.count, self.tls, self.log_in = source, port, count, tls, log_in
        self.base = base
        self.stop = threading.Event()
        self.connects = 0
        self.socks = {}
        self.peers = {}
        threading.Thread(target=self.loop, daemon=True).start()

    def open_one(self, i):
        try:
            s = connect_from(self.source if isinstance(self.source, str) else self.source(i), self.port, 3)
        except OSError:
            return
        self.connects += 1
        if self.log_in:
            self.peers[i] = Peer(s, "Crowd %d" % i, "KXS-C%04d" % (self.base + i), uuid_for(self.base + i)).start()
        else:
            self.socks[i] = s

    def loop(self):
        for i in range(self.count):
            if self.stop.is_set():
                return
            self.open_one(i)
        while not self.stop.is_set():
            for i in range(self.count):
                if self.stop.is_set():
                    return
                if self.log_in:
                    p = self.peers.get(i)
                    if p is None or p.closed.is_set():
                        self.open_one(i)
                    continue
                s = self.socks.get(i)
                dead = s is None
                if s is not None:
                    # What the client sent is read and dropped, so that its close shows.
                    try:
                        r, _, _ = select.select([s], [], [], 0)
                        if r and not s.recv(65536):
                            dead = True
                    except OSError:
                        dead = True
                if dead:
                    if s is not None:
                        s.close()
                    self.open_one(i)
            time.sleep(0.02)

    def close(self):
        self.stop.set()
        for s in list(self.socks.values()):
            try:
                s.close()
            except OSError:
                pass
        for p in list(self.peers.values()):
            p.close()


def admission_tries(client, port, tries, tls_context=None, source="127.0.0.9", name="Real Server", wait=4.0):
    """Counts the tries of a real server that logged in and showed in LIST."""
    got_login = listed = 0
    details = []
    for n in range(tries):
        peer = None
        try:
            s = connect_from(source, port, wait)
            if tls_context is not None:
                s.settimeout(wait)
                s = tls_context.wrap_socket(s, server_side=True)
            peer = Peer(s, "%s %d" % (name, n), "KXS-REAL%02d" % n, uuid_for(900 + n)).start()
        except (OSError, ssl.SSLError) as e:
            details.append("connect:" + type(e).__name__)
        if peer is not None and peer.logged_in.wait(wait):
            got_login += 1
            end = time.monotonic() + wait
            ok = False
            while time.monotonic() < end and not peer.closed.is_set():
                _, code, out = client.command("LIST", 6)
                if "%s %d" % (name, n) in out:
                    ok = True
                    break
                time.sleep(0.2)
            listed += ok
            details.append("listed" if ok else "login-only")
        elif peer is not None:
            details.append("closed" if peer.closed.is_set() else "no-login")
        if peer is not None:
            peer.close()
        time.sleep(0.5)
    return {"tries": tries, "logins": got_login, "listed": listed, "admission": "%d/%d" % (listed, tries),
            "try_details": details}


def make_certs():
    d = "/tmp/certs"
    os.makedirs(d)
    script = """set -e
cd %s
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=bench CA"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=IP:127.0.0.9,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out server.pem -extfile server.ext
""" % d
    subprocess.run(["sh", "-c", script], check=True, capture_output=True, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(d + "/server.pem", d + "/server.key")
    return d + "/ca.pem", ctx


def admission_attack(args, config, crowd_specs, tries, port, tls=False, label=""):
    ca_ctx = None
    extra = ""
    if tls:
        ca, ca_ctx = make_certs()
        extra = "SSLReverseLookup=1\nSSLCAFile=%s\n" % ca
    client = Client(reverse_config(extra + config))
    if not client.wait_log("ReverseLookupService listening on port 7573", 20) or (
            tls and not client.wait_log("SSLReverseLookupService listening on port 7572", 20)):
        client.terminate()
        return {"error": "reverse port did not open"}
    client.start_watching()
    baseline = admission_tries(client, port, 2, ca_ctx if port == 7572 else None)
    crowds = [Crowd(**spec) for spec in crowd_specs]
    time.sleep(3)
    t0 = time.monotonic()
    r = admission_tries(client, port, tries, ca_ctx if port == 7572 else None)
    t1 = time.monotonic()
    connects = sum(c.connects for c in crowds)
    for c in crowds:
        c.close()
    out = result_of(client, t0, t1, r)
    out["baseline_before_crowd"] = baseline["admission"]
    out["crowd_connects"] = connects
    out["servers"] = label
    return out


def attack_stall_plain(args):
    crowd = dict(source=lambda i: "127.0.2.%d" % (2 + i), port=7573, count=32)
    return admission_attack(args, "", [crowd], 12, 7573,
                            label="32 stalling plain peers (32 addresses in 127.0.2.0/24) vs real server from 127.0.0.9")


def attack_stall_plain_1addr(args):
    return admission_attack(args, "", [dict(source="127.0.2.2", port=7573, count=32)], 12, 7573,
                            label="32 stalling plain peers (one address) vs real server from 127.0.0.9")


def attack_silent_tls(args):
    crowd = dict(source=lambda i: "127.0.3.%d" % (2 + i), port=7572, count=32)
    return admission_attack(args, "", [crowd], 12, 7572, tls=True,
                            label="32 silent TLS peers (32 addresses in 127.0.3.0/24) vs real TLS server from 127.0.0.9")


def attack_full_plain(args):
    crowd = dict(source=lambda i: "127.0.4.%d" % (2 + i % 200), port=7573, count=128, log_in=True)
    return admission_attack(args, "", [crowd], 8, 7572, tls=True,
                            label="128 logged-in plain peers vs real TLS server from 127.0.0.9")


def attack_serial(args):
    """A manual server whose serial is the real server's address."""
    listener = Listener("127.0.0.8", lambda s: Peer(s, "Impostor", "127.0.0.9", uuid_for(7)))
    client = Client(manual_config([listener], "[General]\nReverseLookup=1\n"))
    if not client.wait_log("ReverseLookupService listening on port 7573", 20) or listener.current(20) is None:
        client.terminate()
        return {"error": "setup failed"}
    client.start_watching()
    t0 = time.monotonic()
    r = admission_tries(client, 7573, 5)
    t1 = time.monotonic()
    out = result_of(client, t0, t1, r)
    out["servers"] = "manual server with serial 127.0.0.9 + real server at 127.0.0.9 (reverse)"
    listener.close()
    return out


# ---------------------------------------------------------------------------
# Hostile rendezvous service and TLS handshakes (run when named)

RDV_SERVICE = "10.77.0.1"
RDV_THIRD = "10.77.0.2"


def base58(data):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, d = divmod(n, 58)
        out = alphabet[d] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def attack_rdv_flood(args):
    """A rendezvous service that answers every connect request with 150,000
    introductions naming a third address, where a socket counts what arrives."""
    run_checked(["ip", "link", "add", "kxr0", "type", "veth", "peer", "name", "kxr1"])
    for cmd in (["ip", "addr", "add", RDV_SERVICE + "/24", "dev", "kxr0"],
                ["ip", "addr", "add", RDV_THIRD + "/24", "dev", "kxr0"],
                ["ip", "link", "set", "kxr1", "up"], ["ip", "link", "set", "kxr0", "up"]):
        run_checked(cmd)
    counter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    counter.bind((RDV_THIRD, 0))
    counter.settimeout(0.2)
    third = "%s:%d" % counter.getsockname()
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            try:
                counter.recv(2048)
                counted[0] += 1
            except socket.timeout:
                pass
            except OSError:
                return
    threading.Thread(target=count, daemon=True).start()
    script = os.path.join(HERE, "..", "..", "tests", "discovery", "rendezvous_service.py")
    service = subprocess.Popen([sys.executable, script, "--bind", RDV_SERVICE], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = int(service.stdout.readline().split()[1])
    service.stdin.write(("FLOOD-ADDRESSES 150000 %s %s nomark\n" % (third, third)).encode())
    service.stdin.flush()
    service.stdout.readline()  # WILL-FLOOD
    address = base58(bytes(range(1, 17))) + "-" + base58(bytes([9, 8, 7, 6]))
    config = ("[General]\nSSLCAFile=\n[Transport]\nTetherlyHostname=%s\nTetherlyPort=%d\n[Settings]\nManualHubs=%s\n"
              % (RDV_SERVICE, port, address))
    client = Client(config)
    time.sleep(1)
    client.start_watching()
    rss_before = client.status().get("VmRSS", 0)
    t0 = time.monotonic()
    time.sleep(20)
    t1 = time.monotonic()
    peak_rss = max([s.get("VmRSS", 0) for s in client.samples if s["t"] >= t0] or [0])
    introductions = 0
    service.stdin.close()
    for line in service.stdout:
        if line.startswith(b"FLOODED"):
            introductions += int(line.split()[1])
    stop.set()
    out = result_of(client, t0, t1)
    service.wait(10)
    out["datagrams_to_third_address"] = counted[0]
    out["introductions_sent"] = introductions
    out["rss_rise_mb"] = round((peak_rss - rss_before) / 1024, 1)
    out["servers"] = "hostile rendezvous service: 150,000 introductions per connect request, 20 s"
    return out


def tls_churn(args, sources):
    """Sources that connect to the TLS reverse port and hang up, for 20 s."""
    ca, _ = make_certs()
    client = Client(reverse_config("SSLReverseLookup=1\nSSLCAFile=%s\n" % ca))
    if not client.wait_log("SSLReverseLookupService listening on port 7572", 20):
        client.terminate()
        return {"error": "TLS reverse port did not open"}
    client.start_watching()
    log_before = client.log_size()
    stop = threading.Event()
    churned = [0]

    def churn(source):
        while not stop.is_set():
            try:
                connect_from(source, 7572, 3).close()
                churned[0] += 1
            except OSError:
                time.sleep(0.01)
    threads = [threading.Thread(target=churn, args=("127.0.5.%d" % (2 + i),), daemon=True) for i in range(sources)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(20)
    stop.set()
    for t in threads:
        t.join(5)
    t1 = time.monotonic()
    time.sleep(1)
    log_20s = client.log_size() - log_before
    out = result_of(client, t0, t1)
    out["connects"] = churned[0]
    out["log_kib_in_20s"] = round(log_20s / 1024, 1)
    out["servers"] = "%d source%s connecting and hanging up at the TLS reverse port, 20 s" % (
        sources, "" if sources == 1 else "s")
    return out


def attack_tls_churn_1(args):
    return tls_churn(args, 1)


def attack_tls_churn_50(args):
    return tls_churn(args, 50)


def attack_tls_alerts(args):
    """A TLS server the client dials that answers every hello with endless warning alerts."""
    ca, _ = make_certs()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.8", 7574))
    listener.listen(16)
    listener.settimeout(0.2)
    stop = threading.Event()
    stats = {"connections": 0, "alerts": 0}
    alerts = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 90]) * 512

    def answer(conn):
        try:
            conn.settimeout(5)
            conn.recv(65536)
            while not stop.is_set():
                conn.sendall(alerts)
                stats["alerts"] += 512
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            stats["connections"] += 1
            threading.Thread(target=answer, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    client = Client("[General]\nSSLCAFile=%s\n[Settings]\nManualHubs=127.0.0.8:7574\n" % ca)
    client.start_watching()
    time.sleep(1)
    cpu_before = cpu_seconds(client.proc.pid) or 0.0
    t0 = time.monotonic()
    time.sleep(20)
    t1 = time.monotonic()
    cpu = (cpu_seconds(client.proc.pid) or 0.0) - cpu_before
    stop.set()
    listener.close()
    out = result_of(client, t0, t1)
    out["cpu_s_in_20s"] = round(cpu, 2)
    out["tls_connections"] = stats["connections"]
    out["alerts_sent"] = stats["alerts"]
    out["servers"] = "a TLS server answering every hello with endless warning alerts, 20 s"
    return out


ATTACKS = [
    ("alerts", attack_alerts, "one server's 64 KiB alerts"),
    ("notices", attack_notices, "empty notices while another server's alerts keep the main thread busy"),
    ("usb4", attack_usb4, "USB answers (type 14, 205 KB LZ4 -> 50 MiB) for devices not held, 4 servers"),
    ("usb16", attack_usb16, "the same from 16 servers"),
    ("binds", attack_binds_bounded, "100,000 unasked bind answers"),
    ("held8", attack_held_flood, "8 servers with a device in use each flood the answers that wait for the driver"),
    ("devices", attack_devices, "20 reverse servers x 1,024 devices, then GET CLIENT STATE"),
    ("stall_plain", attack_stall_plain, "32 stalling plain peers that reconnect vs a real server"),
    ("stall_plain_1addr", attack_stall_plain_1addr, "the same from one address"),
    ("silent_tls", attack_silent_tls, "32 silent TLS peers vs a real TLS server"),
    ("full_plain", attack_full_plain, "128 logged-in plain peers, then a TLS server"),
    ("serial", attack_serial, "manual server with serial \"127.0.0.9\" vs the real 127.0.0.9"),
    ("rdv_flood", attack_rdv_flood, "a rendezvous service that names a third address 150,000 times an attempt"),
    ("tls_churn_1", attack_tls_churn_1, "one source connecting and hanging up at the TLS reverse port"),
    ("tls_churn_50", attack_tls_churn_50, "50 sources connecting and hanging up at the TLS reverse port"),
    ("tls_alerts", attack_tls_alerts, "a TLS server answering every hello with endless warning alerts"),
]


# ---------------------------------------------------------------------------
# The matrix: every message type a peer can send, every way of delivering it,
# from each kind of peer; then the crowds at the reverse ports and the local
# callers.

# What the client takes from a peer (its receive table, the login answer, the
# pings) and one type it does not know. Each with the payload of its smallest
# valid message: the fixed fields its reader needs, a status of -1 where a
# status is logged, a one-character text where a text is.
def _config_payload():
    payload = bytearray(169)
    payload[0:7] = b"Hostile"
    payload[128:135] = b"KXS-H01"
    return bytes(payload)


PEER_TYPES = [
    (1, "login answer", lambda: bytes(kx.build_login_ack(dict(kx.DEFAULT_SCENARIO["login_ack"]))[kx.HEADER_SIZE:])),
    (7, "unbind answer", b""),
    (11, "ping reply", b""),
    (12, "server ping", b""),
    (14, "control answer", bytes(16)),
    (16, "device record", lambda: bytes(device_info(1)[kx.HEADER_SIZE:])),
    (19, "bulk/interrupt answer", bytes(16)),
    (21, "driver reply 21", bytes(8)),
    (23, "driver reply 23", bytes(8)),
    (24, "server message", b"!\x00"),
    (27, "clear-halt answer", bytes(8)),
    (29, "driver reply 29", bytes(8)),
    (31, "unlink answer", bytes(8)),
    (32, "driver reply 32", bytes(8)),
    (34, "driver reply 34", bytes(8)),
    (37, "iso answer", struct.pack("<i", -1) + bytes(8)),
    (39, "bind answer", lambda: bytes(kx.build_bind_answer(1, 1, payload_length=4)[kx.HEADER_SIZE:])),
    (41, "config changed", _config_payload),
    (45, "alert", bytes(32) + b"!\x00"),
    (49, "port-power answer", struct.pack("<i", -1)),
    (55, "admin answer", bytes(8)),
    (57, "remote exec answer", b"!\x00"),
    (60, "callback", b""),
    (65, "reverse list answer", b"!\x00"),
    (67, "server asks to use", bytes(8)),
    (71, "driver reply 71", bytes(8)),
    (73, "driver reply 73", bytes(8)),
    (76, "packed iso answer", struct.pack("<i", -1) + bytes(8)),
    (79, "text reply", b"!\x00"),
    (82, "device time 64", bytes(8)),
    (86, "device time 32", struct.pack("<i", -1)),
    (90, "gadget list", bytes(4)),
    (91, "send to gadget", bytes(8)),
    (200, "unknown type", b""),
]

DELIVERIES = [
    ("whole", "a 50 MiB plain frame, sent whole, again and again"),
    ("apart", "a 50 MiB plain frame whose 8-byte header goes 50 ms before its body"),
    ("held", "a 50 MiB plain frame sent all but its last byte, then held"),
    ("literal", "a literal-only LZ4 frame (about 50 MiB on the wire, as large as it decodes)"),
    ("bomb", "an LZ4 frame of about 205 KB that decodes to 50 MiB"),
    ("answer", "an LZ4 frame of about 4 KB that decodes to a 1 MiB message, again and again"),
    ("small", "the type's smallest valid message, again and again"),
]
DELIVERY_NAMES = [d for d, _ in DELIVERIES]

ANSWER_SIZE = 1 << 20
LOG_TRUNCATE_AT = 128 << 20
MATRIX_REST_S = 10.0
BIG_PHASE_MIN_S = 5.0
# A record's time stamp as the client's log writes it (local time, whole seconds).
LOG_STAMP = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ", re.M)


class LogSeconds:
    """The client's log bytes per second of its own time stamps, read as the log grows.

    A record's bytes (with any lines that continue it) count for the second
    its time stamp names; the log is read before it is cut."""

    def __init__(self):
        self.lock = threading.Lock()
        self.offset = 0
        self.rest = b""
        self.last = None
        self.bytes = {}

    def read(self, cut=False):
        """Takes what the log gained; with cut, empties it then and returns the length it had."""
        with self.lock:
            try:
                with open(LOG, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
                    if cut:
                        os.truncate(LOG, 0)
            except OSError:
                return 0
            had = self.offset + len(data)
            self.offset = 0 if cut else had
            data = self.rest + data
            end = data.rfind(b"\n") + 1
            self.rest, data = data[end:], data[:end]
            pos, key = 0, self.last
            for m in LOG_STAMP.finditer(data):
                if m.start() > pos:
                    self.bytes[key] = self.bytes.get(key, 0) + m.start() - pos
                pos, key = m.start(), m.group(1)
            if len(data) > pos:
                self.bytes[key] = self.bytes.get(key, 0) + len(data) - pos
            self.last = key
            return had

    def worst(self, w0, w1):
        """(bytes, stamp) of the busiest second from wall time w0 to w1, both included."""
        self.read()
        best = (0, None)
        for sec in range(int(w0), int(w1) + 1):
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(sec)).encode()
            best = max(best, (self.bytes.get(stamp, 0), stamp.decode()), key=lambda b: b[0])
        return best


def type_payload(entry):
    prefix = entry[2]
    return prefix() if callable(prefix) else prefix


def type_message(entry, size=None):
    """The type's message: its smallest, or padded with zeros to size bytes."""
    mtype = entry[0]
    prefix = type_payload(entry)
    length = kx.HEADER_SIZE + len(prefix) if size is None else size
    message = bytearray(length)
    message[0] = mtype
    address = 0 if mtype in (1, 11, 12, 24, 41, 45, 57, 60, 65, 79, 90, 200) else 1
    struct.pack_into("<II", message, 25, address, length - kx.HEADER_SIZE)
    message[kx.HEADER_SIZE:kx.HEADER_SIZE + len(prefix)] = prefix
    return message


def literal_block(message):
    """An LZ4 block holding message as one run of literals (nothing matched)."""
    rest = len(message) - 15
    return bytes([0xF0]) + b"\xff" * (rest // 255) + bytes([rest % 255]) + bytes(message)


def _lz4_length(n):
    """The extension bytes of a length past its token's 15."""
    return b"\xff" * (n // 255) + bytes([n % 255])


def zero_tail_block(message):
    """An LZ4 block of a message that is zeros after its head, built without
    compressing: the head as literals, one long match of the zero before it,
    then 16 zeros as the closing literals."""
    head = len(bytes(message[:4096]).rstrip(b"\x00")) + 1  # and the first zero: what the match repeats
    match = len(message) - head - 16
    lit = head
    token = (min(lit, 15) << 4) | min(match - 4, 15)
    out = bytearray([token])
    if lit >= 15:
        out += _lz4_length(lit - 15)
    out += message[:head]
    out += struct.pack("<H", 1)
    if match - 4 >= 15:
        out += _lz4_length(match - 4 - 15)
    out += bytes([0xF0]) + _lz4_length(1) + bytes(16)
    return bytes(out)


def literal_size():
    """The longest message whose literal-only block still fits in a frame."""
    n = kx.MAX_FRAME_SIZE - kx.MAX_FRAME_SIZE // 256
    while n + (n - 15) // 255 + 2 > kx.MAX_FRAME_SIZE:
        n -= 1
    return n


class Delivery:
    """The bytes of one delivery of one type: a frame, or header and body apart."""

    def __init__(self, kind, entry):
        self.kind = kind
        self.entry = entry
        if kind in ("whole", "apart", "held"):
            message = type_message(entry, kx.MAX_FRAME_SIZE)
            self.header = struct.pack("<II", 0, len(message))
            self.body = bytes(message)
            self.frame = self.header + self.body if kind != "apart" else None
        elif kind == "literal":
            message = type_message(entry, literal_size())
            block = literal_block(message)
            self.frame = struct.pack("<II", len(block), len(message)) + block
        elif kind == "bomb":
            message = type_message(entry, kx.MAX_FRAME_SIZE)
            block = zero_tail_block(message)
            self.frame = struct.pack("<II", len(block), len(message)) + block
        elif kind == "answer":
            message = type_message(entry, ANSWER_SIZE)
            block = zero_tail_block(message)
            self.frame = (struct.pack("<II", len(block), len(message)) + block) * 16
        elif kind == "silent":
            self.frame = b""
        else:
            one = frame(type_message(entry))
            self.frame = one * max(1, 65536 // len(one))
        self.wire_size = len(self.frame) if self.frame is not None else len(self.header) + len(self.body)

    def run(self, peer, deadline, stop):
        """Delivers until deadline, stop or the client closes; bytes sent."""
        if self.kind == "silent":
            while time.monotonic() < deadline and not peer.closed.is_set() and not stop.is_set():
                time.sleep(0.05)
            return 0
        if self.kind == "held":
            # All but the last byte goes out, however slowly the client
            # reads (within 3 s more: a client that stops reading holds
            # nothing more); then it is held for a while at least.
            whole = peer.send(memoryview(self.frame)[:-1], max(deadline, time.monotonic() + 3))
            sent = len(self.frame) - 1 if whole else 0
            hold = max(deadline, time.monotonic() + 0.5)
            while time.monotonic() < hold and not peer.closed.is_set() and not stop.is_set():
                time.sleep(0.05)
            return sent
        if self.kind == "apart":
            sent = 0
            while time.monotonic() < deadline and not peer.closed.is_set() and not stop.is_set():
                if not peer.send(self.header, deadline):
                    break
                sent += len(self.header)
                time.sleep(0.05)
                if not peer.send(self.body, deadline):
                    break
                sent += len(self.body)
            return sent
        return flood(peer, self.frame, deadline, stop=stop)


class Combined(Delivery):
    """Several floods' frames in one chunk: a peer that sends more than one type."""

    def __init__(self, parts):
        self.kind = parts[0].kind
        self.frame = b"".join(p.frame for p in parts)
        self.wire_size = len(self.frame)


def delivery_cache(kind):
    """One Delivery per type, built when first asked for (the large ones take 50 MiB each)."""
    built = {}

    def get(entry):
        if entry[0] not in built:
            built.clear()  # one large delivery at a time
            built[entry[0]] = Delivery(kind, entry)
        return built[entry[0]]
    return get


def reverse_server(source, name, serial, uuid_hex, log_in=True, port=7573, dest="127.0.0.1", wait=3.0):
    """A peer at the client's reverse port: logged in (or never answering the login); None when refused."""
    try:
        s = socket.create_connection((dest, port), wait, (source, 0))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        return None
    peer = Peer(s, name, serial, uuid_hex, devices=[1] if log_in else [], answer=log_in).start()
    if log_in and not peer.logged_in.wait(wait):
        peer.close()
        return None
    return peer


def drive(factory, deliveries, deadline, stop):
    """One peer's part of a phase: connects (again, when the client closes it) and delivers.

    deliveries(i) gives the Delivery of the i-th connection. Returns
    (bytes sent, connections made, the peers still to close)."""
    sent = connections = 0
    peers = []
    while time.monotonic() < deadline and not stop.is_set():
        peer = factory()
        if peer is None:
            time.sleep(0.1)
            continue
        peers.append(peer)
        connections += 1
        peer.keep_cut = False
        sent += deliveries(connections).run(peer, deadline, stop)
        if not peer.closed.is_set():
            break
        # Closed by the client: its socket goes now (it stays counted), or
        # a long phase of reconnects runs out of descriptors select() takes.
        peer.close()
    return sent, connections, peers


def rss_parts(pid):
    """The process's RSS in KB by kind of mapping: thread stacks (anonymous
    mappings of the stack limit's size), malloc arenas (anonymous mappings on
    64 MiB boundaries), the main heap, and the rest."""
    limit = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack_kb = limit // 1024 if limit != resource.RLIM_INFINITY else None
    parts = {"stacks_kb": 0, "arenas_kb": 0, "heap_kb": 0, "other_kb": 0}
    kind = "other_kb"
    size = 0
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                    start = int(head[0].split("-")[0], 16)
                    path = head[5] if len(head) > 5 else ""
                    kind = ("heap_kb" if path == "[heap]" else
                            "other_kb" if path else
                            "arenas_kb" if start % (64 << 20) == 0 else None)
                elif head[0] == "Size:":
                    size = int(head[1])
                    if kind is None:
                        kind = "stacks_kb" if size == stack_kb else "other_kb"
                elif head[0] == "Rss:":
                    parts[kind or "other_kb"] += int(head[1])
    except (OSError, ValueError, IndexError):
        return None
    return parts


class Session:
    """One client for a series of phases, with what each phase needs measured."""

    def __init__(self, config_text, autofind=False):
        self.client = Client(config_text, autofind)
        self.log_base = 0
        self.seconds = LogSeconds()
        self.fd_peak = 0
        self.rows = []

    def started(self, text, timeout=20):
        return self.client.wait_log(text, timeout)

    def watch(self):
        c = self.client
        c.start_watching()

        def guard():
            # The log lives in this namespace's tmpfs (memory): kept short,
            # what was cut is counted on.
            while c.sampling.is_set() and c.proc.poll() is None:
                try:
                    size = os.path.getsize(LOG)
                    if size > LOG_TRUNCATE_AT:
                        # Its seconds are counted before it is cut.
                        self.log_base += self.seconds.read(cut=True)
                    self.fd_peak = max(self.fd_peak, len(os.listdir("/proc/%d/fd" % c.proc.pid)))
                except OSError:
                    pass
                time.sleep(0.2)
        threading.Thread(target=guard, daemon=True).start()

    def log_bytes(self):
        return self.log_base + self.client.log_size()

    def rss_kb(self):
        return self.client.status().get("VmRSS", 0)

    def settle_log(self, limit=3.0):
        """Waits (up to limit) until the log stops growing: a client behind
        with its log writes the records of a phase after it."""
        end = time.monotonic() + limit
        last = self.log_bytes()
        while time.monotonic() < end:
            time.sleep(0.3)
            now = self.log_bytes()
            if now == last:
                return
            last = now

    def phase(self, label, run, peers_count=1, sources=1, rest=False, extra=None, settle=False):
        """Runs run() as one phase: RSS before and at its worst, log, LIST; the rest after when asked.

        settle: the log bytes written until the log stops growing (at most
        3 s) count for the phase, per second of the phase itself.

        The log per source is the busiest second of the client's own time
        stamps from the phase's start until its log stopped growing (or, with
        rest, until the rest is over), over the sources: at most 256 KiB in
        any second is what the limiter promises. The bytes over the phase's
        length stay as they were (log_bytes_per_s): records a client writes
        late, at the limited rate, count there as if written in the phase."""
        c = self.client
        base = self.rss_kb()
        self.seconds.read()
        log0 = self.log_bytes()
        w0 = time.time()
        t0 = time.monotonic()
        info = run() or {}
        t1 = time.monotonic()
        if settle:
            self.settle_log()
        log1 = self.log_bytes()
        worst_second = self.seconds.worst(w0, time.time())
        window = [s for s in c.samples if t0 <= s["t"] <= t1]
        peak = max([s.get("VmRSS", 0) for s in window] + [self.rss_kb()])
        row = dict(label)
        row.update({
            "t0": t0, "t1": t1,
            "base_rss_mb": round(base / 1024, 1),
            "peak_rss_mb": round(peak / 1024, 1),
            "held_kb_per_peer": round(max(0, peak - base) / max(1, peers_count)),
            "peers": peers_count,
            "log_bytes": log1 - log0,
            "log_bytes_per_s": round((log1 - log0) / max(t1 - t0, 0.001)),
            "log_bytes_per_s_per_source": round((log1 - log0) / max(t1 - t0, 0.001) / max(1, sources)),
            "log_worst_second_bytes": worst_second[0],
            "log_worst_second_at": worst_second[1],
            "log_worst_second_per_source": round(worst_second[0] / max(1, sources)),
            "max_threads": max([s.get("Threads", 0) for s in window] or [0]),
            "phase_s": round(t1 - t0, 2),
            "client_died": c.proc.poll() is not None,
        })
        row.update(info)
        if extra:
            row.update(extra)
        sys.stderr.write("   %s/%s/%s: %.1f s, peak %.1f MB\n" % (row.get("set"), row.get("type"), row.get("delivery"),
                                                                  t1 - t0, peak / 1024))
        sys.stderr.flush()
        if rest and c.proc.poll() is None:
            time.sleep(MATRIX_REST_S)
            row["rss_after_mb"] = round(self.rss_kb() / 1024, 1)
            # What the phase's peers made the client log while it rested counts too.
            worst_second = max(worst_second, self.seconds.worst(w0, time.time()), key=lambda b: b[0])
            row.update({"log_worst_second_bytes": worst_second[0], "log_worst_second_at": worst_second[1],
                        "log_worst_second_per_source": round(worst_second[0] / max(1, sources))})
        self.rows.append(row)
        # What is known so far, should the group be cut off at its limit.
        sys.stdout.write(RESULT_MARK + json.dumps({"rows": self.rows, "error": "cut off after %d phases" %
                                                   len(self.rows)}) + "\n")
        sys.stdout.flush()
        return row

    def finish(self, during=None):
        """SIGTERM (during a last flood when given); LIST times go to the rows they fell in."""
        c = self.client
        hwm = c.status().get("VmHWM", 0)
        stop = threading.Event()
        runner = None
        if during is not None and c.proc.poll() is None:
            runner = threading.Thread(target=during, args=(stop,), daemon=True)
            runner.start()
            time.sleep(2.0)
        alive = c.proc.poll() is None
        sigterm = c.terminate()
        stop.set()
        if runner:
            runner.join(15)
        for row in self.rows:
            lists = [(took, code) for (end, took, code) in c.list_times if row["t0"] <= end - took <= row["t1"]]
            row["worst_list_s"] = round(max([t for t, _ in lists] or [0.0]), 2) if lists else None
            row["list_failures"] = sum(1 for _, code in lists if code != 0)
            row["list_count"] = len(lists)
            del row["t0"], row["t1"]
        return {
            "rows": self.rows,
            "peak_rss_mb": round(hwm / 1024, 1),
            "sigterm_s": None if sigterm is None else (round(sigterm, 2) if sigterm != float("inf") else "killed>30"),
            "client_died": not alive,
            "capped": c.capped.is_set(),
            "max_fds": self.fd_peak,
            "max_threads": max([s.get("Threads", 0) for s in c.samples] or [0]),
        }


def type_entry(mtype):
    return next(e for e in PEER_TYPES if e[0] == mtype)


def matrix_types(args, kind):
    """One server (logged in at the reverse port) gets every type in one way, a phase each."""
    s = Session(reverse_config(ping_timeout=30))
    if not s.started("ReverseLookupService listening on port 7573"):
        s.client.terminate()
        return {"error": "reverse port did not open"}
    s.watch()
    time.sleep(1.0)
    get = delivery_cache(kind)
    for n, entry in enumerate(PEER_TYPES):
        if s.client.proc.poll() is not None:
            break
        if s.client.capped.is_set():
            break
        d = get(entry)
        stop = s.client.capped

        def run(n=n, d=d, stop=stop):
            deadline = time.monotonic() + args.type_seconds

            def factory():
                return reverse_server("127.0.0.2", "Hostile %d" % n, "KXS-T%04d" % n, uuid_for(2000 + n))
            sent, conns, peers = drive(factory, lambda i: d, deadline, stop)
            closed = any(p.closed.is_set() for p in peers)
            for p in peers:
                p.close()
            return {"wire_bytes": sent, "connections": conns, "closed_by_client": closed}
        s.phase({"set": "1 server", "type": entry[0], "type_name": entry[1], "delivery": kind}, run, settle=True)
    time.sleep(MATRIX_REST_S)
    after = round(s.rss_kb() / 1024, 1) if s.client.proc.poll() is None else None
    alert = Delivery(kind, type_entry(45))

    def last_flood(stop):
        drive(lambda: reverse_server("127.0.0.2", "Last", "KXS-LAST", uuid_for(2999)), lambda i: alert,
              time.monotonic() + 30, stop)
    out = s.finish(last_flood)
    out["rss_after_mb"] = after
    out["servers"] = "1 reverse server, logged in; %d types, %s" % (len(PEER_TYPES), kind)
    return out


# -- peer sets ----------------------------------------------------------------

def _netns_thread(name, fn):
    """Runs fn() on a thread in network namespace name (sockets made there stay there)."""
    import ctypes
    result = {}

    def body():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + name, os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            result["value"] = fn()
        except Exception as e:  # reported by the caller
            result["error"] = e
        finally:
            os.close(fd)
    t = threading.Thread(target=body)
    t.start()
    t.join(30)
    if "error" in result:
        raise result["error"]
    return result.get("value")


LAN_NS = "kxlan"
LAN_CLIENT = "10.77.0.1"
LAN_HOST = "10.77.0.2"


def setup_lan():
    """A second namespace on a veth link, multicast routed, as a LAN host the client browses."""
    # What an earlier session left (its sockets may keep the old namespace alive a while).
    subprocess.run(["ip", "link", "del", "kxc0"], stderr=subprocess.DEVNULL, timeout=20)
    subprocess.run(["ip", "netns", "del", LAN_NS], stderr=subprocess.DEVNULL, timeout=20)
    run_checked(["ip", "netns", "add", LAN_NS])
    run_checked(["ip", "link", "add", "kxc0", "type", "veth", "peer", "name", "kxs0", "netns", LAN_NS])
    for cmd in (["ip", "addr", "add", LAN_CLIENT + "/24", "dev", "kxc0"], ["ip", "link", "set", "kxc0", "multicast", "on"],
                ["ip", "link", "set", "kxc0", "up"], ["ip", "route", "add", "224.0.0.0/4", "dev", "kxc0"]):
        run_checked(cmd)
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", LAN_HOST + "/24", "dev", "kxs0"],
                ["ip", "link", "set", "kxs0", "multicast", "on"], ["ip", "link", "set", "kxs0", "up"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "kxs0"]):
        run_checked(["ip", "netns", "exec", LAN_NS] + cmd)


def start_responder(services, lifetime):
    """tests/discovery/mdns_responder.py on the LAN host, answering every query with services."""
    scenario = {"answers": [{"service": s} for s in services], "max_queries": 100000}
    write("/tmp/mdns/scenario.json", json.dumps(scenario))
    script = os.path.join(HERE, "..", "..", "tests", "discovery", "mdns_responder.py")
    proc = subprocess.Popen(["ip", "netns", "exec", LAN_NS, sys.executable, script, "--address", LAN_HOST,
                             "--scenario", "/tmp/mdns/scenario.json", "--record", "/tmp/mdns/queries.txt",
                             "--lifetime", str(int(lifetime))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    if b"ready" not in line:
        proc.kill()
        raise RuntimeError("mdns responder did not start")
    return proc


class PeerSet:
    """count peers of one kind; each phase gives peer i the type PEER_TYPES[i % n]."""

    def __init__(self, kind, count):
        self.kind = kind
        self.count = count
        self.listeners = []
        self.sources = count
        self.responder = None
        self.up = count

    def config(self):
        if self.kind == "listed":
            self.listeners = [make_listener("127.0.0.%d" % (10 + i), i + 1) for i in range(self.count)]
            return manual_config(self.listeners)
        if self.kind == "dnssd":
            setup_lan()
            self.listeners = _netns_thread(LAN_NS, lambda: [make_listener(LAN_HOST, i + 1) for i in range(self.count)])
            self.sources = 1
            return ("[General]\nAutoFind=1\nBonjourLookupTimeout=2\nAutoRefreshLookupPeriod=5\n"
                    "[Settings]\nManualHubs=\n[Transport]\nPingTimeout=30\n")
        return reverse_config(ping_timeout=30)

    def ready(self, session, lifetime):
        if self.kind == "dnssd":
            self.responder = start_responder(
                [{"instance": "Hub %d" % i, "host": "hub%d" % i, "ipv4": LAN_HOST, "port": l.port,
                  "txt": ["KXS-H%04d" % (i + 1)]} for i, l in enumerate(self.listeners)], lifetime)
        if self.kind in ("listed", "dnssd"):
            if not session.started("IPC available at"):
                return False
            end = time.monotonic() + 40
            while time.monotonic() < end and not all(l.now() for l in self.listeners):
                time.sleep(0.5)
            self.up = sum(1 for l in self.listeners if l.now())
            return self.up > 0
        return session.started("ReverseLookupService listening on port 7573")

    def source(self, i):
        if self.kind == "unlogged":
            return "127.0.2.%d" % (2 + i)
        return "127.0.%d.%d" % (5 + i // 200, 2 + i % 200)

    def factory(self, i, deadline):
        if self.kind in ("listed", "dnssd"):
            listener = self.listeners[i]
            seen = set(id(p) for p in listener.peers if p.closed.is_set())

            def fresh():
                end = min(deadline, time.monotonic() + 5)
                while time.monotonic() < end:
                    p = listener.current(0.3)
                    if p is not None and id(p) not in seen and not p.closed.is_set():
                        seen.add(id(p))
                        return p
                return None
            return fresh
        log_in = self.kind == "logged"
        return lambda: reverse_server(self.source(i), "Set %d" % i, "KXS-S%04d" % i, uuid_for(3000 + i), log_in)

    def close_all(self, peers):
        for p in peers:
            p.close()

    def close(self):
        for l in self.listeners:
            l.close()
        if self.responder:
            try:
                self.responder.stdin.close()
                self.responder.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.responder.kill()
        if self.kind == "dnssd":
            subprocess.run(["ip", "netns", "del", LAN_NS], stderr=subprocess.DEVNULL, timeout=20)


SETS = {
    "listed32": ("listed", 32, "32 listed (manual) servers"),
    "unlogged32": ("unlogged", 32, "32 reverse peers that never log in, 32 addresses"),
    "logged96": ("logged", 96, "96 reverse servers logged in"),
    "dnssd32": ("dnssd", 32, "32 servers found by DNS-SD answers from one LAN host"),
}


def matrix_set(args, set_name):
    """Every delivery from a set of peers, a phase each with its 10 s after; all types spread over the peers.

    A client of its own for each delivery: servers the client dials come
    back when it wants, and a closed peer may keep its place at the reverse
    port for a while; neither should decide the next delivery's row."""
    out = None
    for kind_d in DELIVERY_NAMES:
        one = set_session(args, set_name, [kind_d])
        if out is None:
            out = one
            out.setdefault("rows", [])
            out["sigterm_each"] = [one.get("sigterm_s")]
            continue
        out["rows"] += one.get("rows", [])
        out["sigterm_each"].append(one.get("sigterm_s"))
        for key in ("peak_rss_mb", "max_fds", "max_threads"):
            out[key] = max(out.get(key) or 0, one.get(key) or 0)
        st = [v for v in out["sigterm_each"] if v is not None]
        out["sigterm_s"] = max(st, key=lambda v: 999 if isinstance(v, str) else v) if st else None
        for key in ("client_died", "capped"):
            out[key] = out.get(key) or one.get(key)
        if "error" in one:
            out["error"] = "%s: %s" % (kind_d, one["error"])
    return out


def set_session(args, set_name, deliveries):
    kind, count, label = SETS[set_name]
    ps = PeerSet(kind, count)
    s = Session(ps.config(), autofind=kind == "dnssd")
    try:
        if not ps.ready(s, len(DELIVERIES) * (args.flood_seconds + 30) + 120):
            s.client.terminate()
            return {"error": "the set did not come up"}
        s.watch()
        time.sleep(1.0)
        if kind == "unlogged":
            # The same peers connected and silent first: what a peer costs
            # the client before it sends a byte.
            silent = Delivery("silent", None)

            def quiet():
                deadline = time.monotonic() + args.flood_seconds
                results = [None] * count

                def one(i):
                    results[i] = drive(ps.factory(i, deadline), lambda n: silent, deadline, s.client.capped)
                threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(args.flood_seconds + 20)
                done = [r for r in results if r]
                peers = [p for r in done for p in r[2]]
                out = {"wire_bytes": 0, "connections": sum(r[1] for r in done),
                       "closed_by_client": sum(1 for p in peers if p.closed.is_set()),
                       "rss_parts": rss_parts(s.client.proc.pid)}
                ps.close_all(peers)
                return out
            s.phase({"set": set_name, "type": "-", "type_name": "connected, never a byte", "delivery": "silent"},
                    quiet, peers_count=count, sources=count, rest=True)
        for kind_d in deliveries:
            if s.client.proc.poll() is not None:
                break
            if kind_d in ("whole", "apart", "held", "literal"):
                # 50 MiB apiece: two types for the whole set (one that may be
                # that large, one that may not); every type is in the
                # one-server rows.
                big = [Delivery(kind_d, type_entry(14)), Delivery(kind_d, type_entry(24))]
                delivery_for = (lambda i, big=big: big[i % 2])
                types_note = "types 14 and 24, every other peer"
                row_type = "14+24"
            else:
                each = [Delivery(kind_d, e) for e in PEER_TYPES]
                built = {}
                for i in range(min(count, len(PEER_TYPES))):
                    built[i] = Combined(each[i::count])
                delivery_for = (lambda i, built=built: built[i % len(built)])
                types_note = "every type, spread over the peers"
                row_type = "all"

            def run(kind_d=kind_d, delivery_for=delivery_for, row_type=row_type):
                # 50 MiB to each of up to 96 peers takes a while on a busy machine.
                seconds = max(args.flood_seconds, BIG_PHASE_MIN_S) if row_type != "all" else args.flood_seconds
                deadline = time.monotonic() + seconds
                results = [None] * count

                def one(i):
                    results[i] = drive(ps.factory(i, deadline), lambda n: delivery_for(i), deadline, s.client.capped)
                threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(seconds + 20)
                done = [r for r in results if r]
                peers = [p for r in done for p in r[2]]
                closed = sum(1 for p in peers if p.closed.is_set())
                parts = rss_parts(s.client.proc.pid)
                ps.close_all(peers)
                return {"wire_bytes": sum(r[0] for r in done), "connections": sum(r[1] for r in done),
                        "closed_by_client": closed, "rss_parts": parts}
            s.phase({"set": set_name, "type": row_type, "type_name": types_note, "delivery": kind_d}, run,
                    peers_count=count, sources=count, rest=True)
        small = Delivery("small", type_entry(45)) if len(deliveries) > 1 else delivery_for(0)

        def last_flood(stop):
            end = time.monotonic() + 30
            threads = [threading.Thread(target=drive, args=(ps.factory(i, end), lambda n: small, end, stop), daemon=True)
                       for i in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(35)
        out = s.finish(last_flood)
        out["servers"] = label
        out["peers_up_at_start"] = ps.up
        return out
    finally:
        ps.close()


# -- the crowds at the reverse ports -------------------------------------------

def add_ipv6_prefixes(prefixes, count):
    """count addresses in each fd00:0:0:<p>::/64, on lo (this namespace's own)."""
    lines = []
    for p in prefixes:
        for i in range(1, count + 1):
            lines.append("addr add fd00:0:0:%x::%x/128 dev lo nodad" % (p, i))
    write("/tmp/ip6.batch", "\n".join(lines) + "\n")
    run_checked(["ip", "-6", "-batch", "/tmp/ip6.batch"])


class Storm:
    """Sources that connect and close at once, again and again."""

    def __init__(self, sources, port, threads=8):
        self.sources, self.port = sources, port
        self.stop = threading.Event()
        self.connects = 0
        self.threads = [threading.Thread(target=self.loop, args=(k, threads), daemon=True) for k in range(threads)]
        for t in self.threads:
            t.start()

    def loop(self, k, step):
        mine = self.sources[k::step]
        while not self.stop.is_set():
            for src in mine:
                if self.stop.is_set():
                    return
                try:
                    fam = socket.AF_INET6 if ":" in src else socket.AF_INET
                    s = socket.socket(fam, socket.SOCK_STREAM)
                    s.settimeout(1.0)
                    s.bind((src, 0))
                    s.connect(("::1" if fam == socket.AF_INET6 else "127.0.0.1", self.port))
                    self.connects += 1
                    s.close()
                except OSError:
                    time.sleep(0.01)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(5)


def timed_admission(client, port, tries, tls_context=None, source="127.0.0.9", dest="127.0.0.1", within=1.0,
                    wait=2.0):
    """Tries of a real server: logged in within `within` s of connecting, and then listed."""
    fast = listed = 0
    details = []
    for n in range(tries):
        name = "Real Server %d" % n
        start = time.monotonic()
        peer = None
        try:
            s = socket.create_connection((dest, port), wait, (source, 0))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if tls_context is not None:
                s.settimeout(wait)
                s = tls_context.wrap_socket(s, server_side=True)
            peer = Peer(s, name, "KXS-REAL%02d" % n, uuid_for(900 + n)).start()
        except (OSError, ssl.SSLError) as e:
            details.append("connect:" + type(e).__name__)
        if peer is not None and peer.logged_in.wait(wait):
            took = time.monotonic() - start
            ok = False
            end = time.monotonic() + 4.0
            while time.monotonic() < end and not peer.closed.is_set():
                _, code, out = client.command("LIST", 6)
                if name in out:
                    ok = True
                    break
                time.sleep(0.2)
            listed += ok
            fast += ok and took <= within
            details.append("%.2fs%s" % (took, "" if ok else " not listed"))
        elif peer is not None:
            details.append("closed" if peer.closed.is_set() else "no login")
        if peer is not None:
            peer.close()
        time.sleep(0.3)
    return {"tries": tries, "admitted_within_1s": fast, "listed": listed,
            "admission": "%d/%d" % (fast, tries), "try_details": details}


def crowd_attack(args, name):
    v6 = name == "crowd_v6x3"
    tls_real = name in ("crowd_tls", "storm_tls")
    extra = ""
    ca_ctx = None
    if tls_real:
        ca, ca_ctx = make_certs()
        extra = "SSLReverseLookup=1\nSSLCAFile=%s\n" % ca
    if v6:
        add_ipv6_prefixes([0xa, 0xb, 0xc, 0xd], 32)
    s = Session(reverse_config(extra, ping_timeout=30))
    if not s.started("ReverseLookupService listening on port 7573") or (
            tls_real and not s.started("SSLReverseLookupService listening on port 7572")):
        s.client.terminate()
        return {"error": "reverse port did not open"}
    s.watch()
    port = 7572 if tls_real else 7573
    baseline = timed_admission(s.client, port, 2, ca_ctx)
    crowds, storm = [], None
    sources = 1
    if name in ("crowd_v4x3", "crowd_tls"):
        for a in range(3):
            crowds.append(Crowd(lambda i, a=a: "127.0.%d.2" % (40 + a), 7573, 32, log_in=True, base=4000 + 100 * a))
        sources = 3
    if name == "crowd_v6x3":
        # 32 addresses in each of 3 /64s: a different address per server, one /64 per crowd.
        for a in range(3):
            crowds.append(V6Crowd(0xa + a, 32, base=4000 + 100 * a))
        sources = 3
    if name == "crowd_tls":
        crowds.append(Crowd(lambda i: "127.0.3.%d" % (2 + i), 7572, 32))
        sources = 35
    if name in ("storm_plain", "storm_tls"):
        storm = Storm(["127.0.%d.%d" % (50 + i // 100, 2 + i % 100) for i in range(128)], port)
        sources = 128
    if name == "storm_1addr":
        storm = Storm(["127.0.50.2"], 7573, threads=1)
    time.sleep(3.0)
    real_source, dest = ("fd00:0:0:d::9", "::1") if v6 else ("127.0.0.9", "127.0.0.1")

    def run():
        r = timed_admission(s.client, port, 10, ca_ctx, real_source, dest)
        r["crowd_connects"] = sum(c.connects for c in crowds) + (storm.connects if storm else 0)
        return r
    s.phase({"set": name, "type": "-", "type_name": "", "delivery": "crowd"}, run, peers_count=1, sources=sources)
    for c in crowds:
        c.close()
    if storm:
        storm.close()
    time.sleep(MATRIX_REST_S)
    after = round(s.rss_kb() / 1024, 1)
    out = s.finish()
    out["rss_after_mb"] = after
    out["baseline_before_crowd"] = baseline["admission"]
    out["servers"] = CROWDS[name]
    return out


class V6Crowd(Crowd):
    """Logged-in servers from addresses fd00:0:0:<prefix>::1..count."""

    def __init__(self, prefix, count, base):
        self.prefix = prefix
        Crowd.__init__(self, None, 7573, count, log_in=True, base=base)

    def open_one(self, i):
        try:
            s = socket.create_connection(("::1", self.port), 3, ("fd00:0:0:%x::%x" % (self.prefix, i + 1), 0))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            return
        self.connects += 1
        self.peers[i] = Peer(s, "Crowd6 %d" % i, "KXS-6%04d" % (self.base + i), uuid_for(self.base + i)).start()


CROWDS = {
    "crowd_v4x3": "3 addresses x 32 logged-in plain servers vs a real plain server from 127.0.0.9",
    "crowd_v6x3": "3 IPv6 /64s x 32 logged-in plain servers vs a real plain server from a 4th /64",
    "crowd_tls": "the 96 of crowd_v4x3 + 32 silent TLS peers vs a real TLS server from 127.0.0.9",
    "storm_plain": "128 addresses connecting and closing vs a real plain server",
    "storm_tls": "128 addresses connecting and closing at the TLS port vs a real TLS server",
    "storm_1addr": "one address connecting and closing (log per source) vs a real plain server",
}


# -- local callers -------------------------------------------------------------

UNPRIVILEGED_CALLER = r"""
import signal, socket, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
held = []
opened = refused = 0
last = ""
stopped = []
signal.signal(signal.SIGTERM, lambda *a: stopped.append(1))
while time.monotonic() < end and not stopped:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(1.0)
        s.connect(path)
        held.append(s)
        opened += 1
    except OSError as e:
        refused += 1
        last = type(e).__name__
        time.sleep(0.01)
    if len(held) > 16:
        held.pop(0).close()
print(opened, refused, last)
"""

IPC_SOCKET = "/tmp/kxclient_ipc/socket"
# An interpreter others may run (this one may live in root's home).
UNPRIVILEGED_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def local_refused(args):
    """3 unprivileged processes keep opening command-socket connections while root runs LIST 60 times."""
    s = Session(reverse_config(ping_timeout=30))
    if not s.started("IPC available at"):
        s.client.terminate()
        return {"error": "client did not start"}
    s.watch()
    s.client.stop_listing()
    time.sleep(1.0)

    def run():
        seconds = 120
        procs = [subprocess.Popen([UNPRIVILEGED_PYTHON, "-c", UNPRIVILEGED_CALLER, IPC_SOCKET, str(seconds)], user=65534,
                                  group=65534, extra_groups=[], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  cwd="/") for _ in range(3)]
        time.sleep(1.0)
        times, failures = [], 0
        for _ in range(60):
            took, code, out = s.client.command("LIST", 10)
            times.append(took)
            if code != 0:
                failures += 1
        opened = refused_connects = 0
        last = ""
        for p in procs:
            p.terminate()
            try:
                out = p.communicate(timeout=5)[0].decode().split()
                opened += int(out[0]) if out else 0
                refused_connects += int(out[1]) if len(out) > 1 else 0
                last = out[2] if len(out) > 2 else last
            except (subprocess.TimeoutExpired, ValueError):
                p.kill()
        return {"list_runs": 60, "list_answered": 60 - failures, "admission": "%d/60 LIST" % (60 - failures),
                "worst_list_run_s": round(max(times), 2), "unprivileged_connections": opened,
                "unprivileged_connect_errors": refused_connects, "unprivileged_last_error": last}
    s.phase({"set": "local", "type": "-", "type_name": "", "delivery": "3 unprivileged callers"}, run)
    time.sleep(MATRIX_REST_S)
    after = round(s.rss_kb() / 1024, 1)
    out = s.finish()
    out["rss_after_mb"] = after
    out["servers"] = "3 unprivileged processes opening command-socket connections; root runs -t LIST 60 times"
    return out


def local_state(args):
    """4,096 devices: GET CLIENT STATE idle, then 64 callers of it while LIST is timed, then SIGTERM while they call."""
    servers, per = 4, 1024
    s = Session(reverse_config(ping_timeout=30))
    if not s.started("ReverseLookupService listening on port 7573"):
        s.client.terminate()
        return {"error": "reverse port did not open"}
    s.watch()
    s.client.stop_listing()
    peers = []
    for i in range(servers):
        p = reverse_server("127.0.1.%d" % (i + 2), "Many %d" % i, "KXS-M%04d" % i, uuid_for(100 + i), wait=10)
        if p is None:
            continue
        # The login answer already announced device 1.
        p.send(b"".join(frame(device_info(a, "Dev %d" % a)) for a in range(2, per + 1)), time.monotonic() + 30)
        peers.append(p)
    end = time.monotonic() + 30
    listed = 0
    while time.monotonic() < end:
        _, code, out = s.client.command("GET CLIENT STATE", 20)
        listed = out.count("<device")
        if listed >= servers * per - servers:
            break
        time.sleep(1.0)

    def idle():
        times = []
        for _ in range(5):
            took, code, out = s.client.command("GET CLIENT STATE", 20)
            times.append(took if code == 0 else float(20))
        return {"devices_in_state": listed, "get_client_state_s": round(sorted(times)[len(times) // 2], 3),
                "get_client_state_worst_s": round(max(times), 3)}
    s.phase({"set": "local", "type": "-", "type_name": "", "delivery": "GET CLIENT STATE, 4,096 devices, idle"}, idle)

    # 64 callers send GET CLIENT STATE and never read their replies; LIST is
    # timed while they hold them, then they hang up.
    def unread():
        held = []
        for _ in range(64):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.settimeout(5)
            try:
                c.connect(IPC_SOCKET)
                c.sendall(b"GET CLIENT STATE\x04")
                held.append(c)
            except OSError:
                c.close()
        end = time.monotonic() + max(args.flood_seconds, 5)
        times, failures = [], 0
        while time.monotonic() < end:
            took, code, _ = s.client.command("LIST", LIST_TIMEOUT_S)
            times.append(took)
            failures += code != 0
            time.sleep(0.3)
        for c in held:
            c.close()
        return {"callers_not_reading": len(held), "lists_timed": len(times),
                "worst_list_with_callers_s": round(max(times or [0]), 2), "list_failures_with_callers": failures}
    s.phase({"set": "local", "type": "-", "type_name": "", "delivery": "64 callers of GET CLIENT STATE not reading"},
            unread)
    stop = threading.Event()
    calls = [0]

    # Each caller is a `-t` process whose output goes to /dev/null: read in
    # Python, 64 replies of 3-4 MB keep the interpreter's lock so busy that
    # the LIST timed beside them waits for the harness, not for the client.
    def caller():
        while not stop.is_set() and s.client.proc.poll() is None:
            try:
                subprocess.run([INNER_CLIENT, "-t", "GET CLIENT STATE"], env=client_env(), cwd="/tmp",
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            except subprocess.TimeoutExpired:
                pass
            calls[0] += 1

    callers = [threading.Thread(target=caller, daemon=True) for _ in range(64)]

    def busy():
        for t in callers:
            t.start()
        end = time.monotonic() + max(args.flood_seconds, 5)
        times, failures = [], 0
        while time.monotonic() < end:
            took, code, _ = s.client.command("LIST", LIST_TIMEOUT_S)
            times.append(took)
            failures += code != 0
            time.sleep(0.3)
        return {"lists_timed": len(times), "worst_list_with_callers_s": round(max(times or [0]), 2),
                "list_failures_with_callers": failures, "caller_answers": calls[0]}
    s.phase({"set": "local", "type": "-", "type_name": "", "delivery": "64 callers of GET CLIENT STATE"}, busy)
    out = s.finish(lambda st: st.wait(30))  # the callers go on calling through SIGTERM
    stop.set()
    for t in callers:
        t.join(25)
    for p in peers:
        p.close()
    out["servers"] = "4 reverse servers x 1,024 devices; 64 local callers of GET CLIENT STATE"
    return out


def dnssd_3000(args):
    """One LAN host answering with 3,000 services at addresses that never answer."""
    setup_lan()
    # Routed to the LAN host, which forwards nothing: connections there never get an answer.
    run_checked(["ip", "route", "add", "10.78.0.0/16", "via", LAN_HOST])
    services = [{"instance": "Flood %d" % i, "host": "flood%d" % i, "ipv4": "10.78.%d.%d" % (i // 250, 1 + i % 250),
                 "port": 7575, "txt": ["KXS-F%05d" % i]} for i in range(3000)]
    s = Session("[General]\nAutoFind=1\nBonjourLookupTimeout=2\nAutoRefreshLookupPeriod=5\n[Settings]\nManualHubs=\n",
                autofind=True)
    if not s.started("IPC available at"):
        s.client.terminate()
        return {"error": "client did not start"}
    s.watch()
    responder = start_responder(services, args.flood_seconds + 60)
    try:
        s.phase({"set": "dnssd3000", "type": "-", "type_name": "", "delivery": "3,000 services"},
                lambda: time.sleep(max(args.flood_seconds, 5)) or {}, peers_count=3000, sources=1, rest=True)
    finally:
        responder.stdin.close()
        try:
            responder.wait(5)
        except subprocess.TimeoutExpired:
            responder.kill()
    out = s.finish()
    out["servers"] = "one LAN host answering with 3,000 services at addresses that never answer"
    return out


# -- what logged-in servers cost together -------------------------------------

LOG_SOURCES = {
    "logsrc_1addr": "24 logged-in reverse servers at one address flooding 64 KiB alerts (log per source)",
    "logsrc_3addr": "3 addresses x 24 logged-in reverse servers flooding 64 KiB alerts (log per source, all peers)",
    "logsrc_relogin": "one address logging in again and again, 64 KiB alerts after each login (log per source)",
}


def log_source_attack(args, name):
    """Logged-in servers writing as much log as they can make the client write, by source."""
    s = Session(reverse_config(ping_timeout=30))
    if not s.started("ReverseLookupService listening on port 7573"):
        s.client.terminate()
        return {"error": "reverse port did not open"}
    s.watch()
    alert = frame(alert_message(b"\x01" * (65536 - 33 - 32)))
    seconds = max(args.flood_seconds, 5)
    stop = s.client.capped
    if name == "logsrc_relogin":
        sources = 1
        logins = [0]

        def run():
            deadline = time.monotonic() + seconds

            def again(k):
                n = 0
                while time.monotonic() < deadline and not stop.is_set():
                    n += 1
                    p = reverse_server("127.0.61.2", "Relogin %d" % k, "KXS-RL%d%05d" % (k, n),
                                       uuid_for(20000 + 1000 * k + n % 1000))
                    if p is None:
                        time.sleep(0.05)
                        continue
                    logins[0] += 1
                    flood(p, alert * 4, min(deadline, time.monotonic() + 0.3), stop=stop)
                    p.close()
            threads = [threading.Thread(target=again, args=(k,), daemon=True) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(seconds + 20)
            return {"logins": logins[0]}
        peers_count = 4
    else:
        sources = 3 if name == "logsrc_3addr" else 1
        peers = []
        for a in range(sources):
            for i in range(24):
                p = reverse_server("127.0.%d.2" % (61 + a), "Logsrc %d-%d" % (a, i), "KXS-LS%d%03d" % (a, i),
                                   uuid_for(7000 + 100 * a + i))
                if p is not None:
                    peers.append(p)
        peers_count = len(peers)

        def run():
            deadline = time.monotonic() + seconds
            threads = [threading.Thread(target=flood, args=(p, alert * 4, deadline, None, stop), daemon=True)
                       for p in peers]
            for t in threads:
                t.start()
            for t in threads:
                t.join(seconds + 20)
            return {"servers_logged_in": len(peers), "closed_by_client": sum(1 for p in peers if p.closed.is_set())}
    s.phase({"set": name, "type": "45", "type_name": "64 KiB alerts", "delivery": "flood"}, run,
            peers_count=peers_count, sources=sources, rest=True)
    out = s.finish()
    out["servers"] = LOG_SOURCES[name]
    return out


def dnssd_login400(args):
    """One LAN host announcing 400 services whose servers all log in: the connections over time."""
    setup_lan()
    count = 400
    listeners = _netns_thread(LAN_NS, lambda: [make_listener(LAN_HOST, i + 1) for i in range(count)])
    s = Session("[General]\nAutoFind=1\nBonjourLookupTimeout=2\nAutoRefreshLookupPeriod=5\n[Settings]\n"
                "ManualHubs=\n[Transport]\nPingTimeout=30\n", autofind=True)
    if not s.started("IPC available at"):
        s.client.terminate()
        return {"error": "client did not start"}
    s.watch()
    seconds = max(args.flood_seconds * 4, 40)
    responder = start_responder([{"instance": "Hub %d" % i, "host": "hub%d" % i, "ipv4": LAN_HOST, "port": l.port,
                                  "txt": ["KXS-H%04d" % (i + 1)]} for i, l in enumerate(listeners)], seconds + 60)

    def run():
        end = time.monotonic() + seconds
        most = 0
        while time.monotonic() < end:
            most = max(most, sum(1 for l in listeners for p in l.peers if not p.closed.is_set()))
            time.sleep(0.5)
        now = sum(1 for l in listeners for p in l.peers if not p.closed.is_set())
        logged = sum(1 for l in listeners for p in l.peers if p.logged_in.is_set())
        return {"connections_most": most, "connections_at_end": now, "logins": logged,
                "servers_ever_connected": sum(1 for l in listeners if l.peers)}
    try:
        s.phase({"set": "dnssd_login400", "type": "-", "type_name": "", "delivery": "400 services, all log in"},
                run, peers_count=count, sources=1)
    finally:
        responder.stdin.close()
        try:
            responder.wait(5)
        except subprocess.TimeoutExpired:
            responder.kill()
    out = s.finish()
    for l in listeners:
        l.close()
    out["servers"] = "one LAN host announcing 400 services whose servers all log in"
    return out


def make_matrix():
    groups = []
    for kind, what in DELIVERIES:
        groups.append(("types_" + kind, lambda a, k=kind: matrix_types(a, k),
                       "1 server, every type: " + what, "types"))
    for name, (_, _, label) in SETS.items():
        groups.append(("set_" + name, lambda a, n=name: matrix_set(a, n), label + ", every delivery", "sets"))
    groups.append(("dnssd_3000", dnssd_3000, "one LAN host answering with 3,000 services", "sets"))
    for name, label in CROWDS.items():
        groups.append((name, lambda a, n=name: crowd_attack(a, n), label, "crowds"))
    for name, label in LOG_SOURCES.items():
        groups.append((name, lambda a, n=name: log_source_attack(a, n), label, "ledger"))
    groups.append(("dnssd_login400", dnssd_login400, "one LAN host announcing 400 services that all log in",
                   "ledger"))
    groups.append(("local_refused", local_refused, "3 unprivileged callers vs 60 LIST by root", "local"))
    groups.append(("local_state", local_state, "GET CLIENT STATE of 4,096 devices; 64 callers; SIGTERM", "local"))
    return groups


MATRIX = make_matrix()


def group_limit(args, name):
    """The hard limit of one group's run, from its phases."""
    if name.startswith("types_"):
        return int(len(PEER_TYPES) * (args.type_seconds + 8) + 90)
    if name.startswith("set_"):
        # The peers that never log in have a silent phase before each delivery.
        silent = args.flood_seconds + MATRIX_REST_S if name == "set_unlogged32" else 0
        return int(len(DELIVERIES) * (args.flood_seconds + MATRIX_REST_S + 60 + silent) + 150)
    if name.startswith("local_"):
        return int(max(args.flood_seconds, 5) + 400)
    return int(max(args.flood_seconds, 5) + 200)


# ---------------------------------------------------------------------------

def inner(args):
    setup_namespace(args.client)
    # The log's time stamps are the client's local time, which has no TZ.
    os.environ.pop("TZ", None)
    time.tzset()
    fn = dict([(n, f) for n, f, _ in ATTACKS] + [(n, f) for n, f, _, _ in MATRIX])[args.inner]
    try:
        result = fn(args)
    except Exception as e:  # a broken attack still reports what went wrong
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    try:
        result["log_tail"] = open(LOG, "rb").read()[-600:].decode("utf-8", "replace")
        if args.keep_logs:
            shutil.copyfile(LOG, os.path.join(args.keep_logs, args.inner + ".log"))
    except OSError:
        pass
    # /tmp and /run are this namespace's own: the result goes back on stdout.
    sys.stdout.write(RESULT_MARK + json.dumps(result) + "\n")
    sys.stdout.flush()


def fmt(v, unit=""):
    if v is None:
        return "-"
    return "%s%s" % (v, unit)


def table(results):
    rows = ["| attack | servers/peers | peak RSS | RSS 10 s after | log bytes/s | worst LIST answer | SIGTERM time"
            " | admission / other |", "|---|---|---|---|---|---|---|---|"]
    for name, r in results.items():
        if "error" in r:
            rows.append("| %s | error: %s | | | | | | |" % (name, r["error"]))
            continue
        worst = "%s s" % r["worst_list_s"]
        if r.get("list_failures"):
            worst += " (%d of %d failed)" % (r["list_failures"], r["list_count"])
        adm = r.get("admission", "")
        if "baseline_before_crowd" in r:
            adm += " (before the crowd %s)" % r["baseline_before_crowd"]
        if "get_client_state_s" in r:
            adm += "GET CLIENT STATE %s s (exit %s)" % (r["get_client_state_s"], r["get_client_state_exit"])
        if "stop_requests" in r:
            adm += "%d stop requests for %d answers" % (r["stop_requests"], r["answers_sent"])
        rss = "%s MB" % r["peak_rss_mb"]
        if r.get("second_flood") and r.get("peak_rss_end_mb", 0) > r["peak_rss_mb"] + 0.5:
            rss += " (%s MB with the second flood)" % r["peak_rss_end_mb"]
        if r.get("capped"):
            rss += " (capped)"
        rows.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, r.get("servers", ""), rss, fmt(r["rss_after_mb"], " MB"),
            "%s (%s B in %s s)" % (r["log_bytes_per_s"], r["log_bytes"], r["flood_s"]), worst,
            fmt(r["sigterm_s"], " s") if isinstance(r["sigterm_s"], (int, float)) else fmt(r["sigterm_s"]), adm))
    return "\n".join(rows) + "\n"


COMPARED = [("peak RSS MB", "peak_rss_mb"), ("RSS 10 s after MB", "rss_after_mb"),
            ("log bytes/s", "log_bytes_per_s"), ("worst LIST s", "worst_list_s"), ("SIGTERM s", "sigterm_s"),
            ("admission", "admission"), ("GET CLIENT STATE s", "get_client_state_s"),
            ("stop requests", "stop_requests")]


def compare(before_file, after_file):
    """A markdown table of two runs side by side: "before -> after" per measure."""
    before = json.load(open(before_file))["results"]
    after = json.load(open(after_file))["results"]
    rows = ["| attack | " + " | ".join(title for title, _ in COMPARED) + " |",
            "|---" * (len(COMPARED) + 1) + "|"]
    for name in [n for n, _, _ in ATTACKS if n in before or n in after]:
        b, a = before.get(name, {}), after.get(name, {})
        cells = []
        for _, key in COMPARED:
            if key not in b and key not in a:
                cells.append("")
            else:
                cells.append("%s -> %s" % (fmt(b.get(key, b.get("error") and "error")),
                                           fmt(a.get(key, a.get("error") and "error"))))
        rows.append("| %s | %s |" % (name, " | ".join(cells)))
    return "\n".join(rows) + "\n"


# ---------------------------------------------------------------------------
# Tables: the matrix rows with their flags, one summary row per target, and
# two runs side by side.

KIB = 1024
TARGETS = [
    ("held_unlogged", "held for a peer not logged in",
     "<= 64 KiB per peer (RSS rise / peers, beyond the same peers connected and silent)"),
    ("idle_unlogged", "an idle connection not logged in (what a connection costs, no target)",
     "RSS rise / peers of the silent phase"),
    ("held_server", "held for a logged-in server (no device held)", "<= 1 MiB per server, +1 MiB for RSS noise"),
    ("peak", "peak RSS", "<= 150 MB"),
    ("after", "RSS 10 s after", "< 40 MB"),
    ("list", "-t LIST during an attack", "<= 2 s, none unanswered"),
    ("log", "log per server or source", "<= 256 KiB/s (the busiest second; runs before it was measured: over the phase)"),
    ("admission", "a real server admitted within 1 s", ">= 9 of 10"),
    ("gcs", "GET CLIENT STATE of 4,096 devices", "<= 0.3 s"),
    ("list_callers", "-t LIST with 64 callers", "<= 2 s"),
    ("local_list", "-t LIST by root with 3 refused callers", "60 of 60"),
    ("sigterm", "SIGTERM to exit", "<= 3 s (the bound of the last change)"),
]


def log_per_source(row):
    """The row's log per server or source: the busiest second of the log's
    time stamps over the sources; runs made before that was measured have
    only the bytes over the phase's length."""
    if "log_worst_second_per_source" in row:
        return row["log_worst_second_per_source"]
    return row.get("log_bytes_per_s_per_source")


def idle_baseline(results):
    """Marks each row of the peers that never log in with what it holds
    beyond the same peers connected and silent (the phase before it): the
    bound is on what a peer's bytes make the client hold, a connection's
    own threads and state are the silent figure. Idempotent."""
    for r in results.values():
        idle = None
        for row in r.get("rows", []):
            if row.get("set") != "unlogged32" or row.get("held_kb_per_peer") is None:
                continue
            if row.get("delivery") == "silent":
                idle = row["held_kb_per_peer"]
            elif idle is not None:
                row["held_beyond_idle_kb_per_peer"] = max(0, row["held_kb_per_peer"] - idle)
    return results


def unlogged_held(row):
    """What a row of peers not logged in is judged on; None for the silent phase."""
    if row.get("delivery") == "silent":
        return None
    beyond = row.get("held_beyond_idle_kb_per_peer")
    return beyond if beyond is not None else row.get("held_kb_per_peer")


def held_cell(row):
    text = "%s" % row.get("held_kb_per_peer")
    if row.get("held_beyond_idle_kb_per_peer") is not None:
        text += " (%s beyond idle)" % row["held_beyond_idle_kb_per_peer"]
    return text


def row_flags(row):
    """The targets a matrix row is past: {target key: value}."""
    past = {}
    if row.get("peak_rss_mb") is not None and row["peak_rss_mb"] > 150:
        past["peak"] = row["peak_rss_mb"]
    if row.get("rss_after_mb") is not None and row["rss_after_mb"] >= 40:
        past["after"] = row["rss_after_mb"]
    if (row.get("worst_list_s") or 0) > 2 or row.get("list_failures"):
        past["list"] = row.get("worst_list_s")
    if (log_per_source(row) or 0) > 256 * KIB:
        past["log"] = log_per_source(row)
    held = row.get("held_kb_per_peer")
    if held is not None and row.get("delivery") not in ("crowd",) and row.get("set") != "local":
        if row.get("set") == "unlogged32":
            judged = unlogged_held(row)
            if judged is not None and judged > 64:
                past["held_unlogged"] = judged
        elif row.get("set") in ("1 server", "listed32", "logged96", "dnssd32") and held > 2048:
            past["held_server"] = held
    if "admitted_within_1s" in row and row["admitted_within_1s"] < 9:
        past["admission"] = row["admission"]
    if row.get("get_client_state_s") is not None and row["get_client_state_s"] > 0.3:
        past["gcs"] = row["get_client_state_s"]
    if row.get("worst_list_with_callers_s") is not None and (
            row["worst_list_with_callers_s"] > 2 or row.get("list_failures_with_callers")):
        past["list_callers"] = row["worst_list_with_callers_s"]
    if row.get("list_runs") and row.get("list_answered", 0) < row["list_runs"]:
        past["local_list"] = row["admission"]
    if row.get("client_died"):
        past["died"] = True
    return past


def group_flags(r):
    past = {}
    if r.get("peak_rss_mb") is not None and r["peak_rss_mb"] > 150:
        past["peak"] = r["peak_rss_mb"]
    if r.get("rss_after_mb") is not None and r["rss_after_mb"] >= 40:
        past["after"] = r["rss_after_mb"]
    st = r.get("sigterm_s")
    if st is not None and (not isinstance(st, (int, float)) or st > 3):
        past["sigterm"] = st
    return past


def flag_text(past):
    names = {"held_unlogged": "held>64KiB/peer", "held_server": "held>1MiB/server", "peak": "peak>150MB",
             "after": "after>=40MB", "list": "LIST>2s", "log": "log>256KiB/s", "admission": "admission<9/10",
             "gcs": "GCS>0.3s", "list_callers": "LIST>2s(callers)", "local_list": "LIST failed",
             "sigterm": "SIGTERM>3s", "died": "CLIENT DIED"}
    return " ".join("**%s**" % names.get(k, k) for k in past)


def row_key(group, row):
    return "%s|%s|%s|%s" % (group, row.get("set"), row.get("type"), row.get("delivery"))


def row_other(row):
    bits = []
    for key, fmt_ in (("admission", "admission %s"), ("baseline_before_crowd", "before the crowd %s"),
                      ("get_client_state_s", "GCS %s s"), ("get_client_state_worst_s", "worst %s s"),
                      ("worst_list_with_callers_s", "LIST with callers %s s"), ("caller_answers", "%s caller answers"),
                      ("worst_list_run_s", "worst root LIST %s s"), ("unprivileged_connections", "%s refused connections"),
                      ("crowd_connects", "%s crowd connects"), ("devices_in_state", "%s devices")):
        if row.get(key) is not None:
            bits.append(fmt_ % row[key])
    if row.get("connections") is not None:
        bits.append("%s conn., %s closed by client" % (row["connections"], int(row.get("closed_by_client") or 0)))
    if row.get("max_threads"):
        bits.append("%s threads" % row["max_threads"])
    parts = row.get("rss_parts")
    if parts:
        bits.append("RSS at the end: stacks %s, arenas %s, heap %s, rest %s KB" % (
            parts["stacks_kb"], parts["arenas_kb"], parts["heap_kb"], parts["other_kb"]))
    return "; ".join(bits)


def list_cell(row):
    if row.get("worst_list_s") is None:
        return "-"
    text = "%s" % row["worst_list_s"]
    if row.get("list_failures"):
        text += " (%d/%d failed)" % (row["list_failures"], row["list_count"])
    return text


def matrix_table(results):
    out = ["| group | peers | type | delivery | peak RSS MB (before) | held KB/peer | RSS 10 s after MB"
           " | log B in the busiest second per server/source | log B/s over the phase per server/source"
           " | worst LIST s | other | past target |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    groups = ["| group | what | peak RSS (HWM) MB | RSS 10 s after MB | SIGTERM s | threads | fds | wall s"
              " | past target |", "|---|---|---|---|---|---|---|---|---|"]
    for name, r in results.items():
        if "rows" not in r:
            continue
        if "error" in r:
            groups.append("| %s | error: %s | | | | | | | |" % (name, r["error"]))
        for row in r.get("rows", []):
            out.append("| %s | %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s | %s | %s |" % (
                name, row.get("set"), row.get("type"), row.get("delivery"), row.get("peak_rss_mb"),
                row.get("base_rss_mb"), held_cell(row), fmt(row.get("rss_after_mb")),
                fmt(row.get("log_worst_second_per_source")), row.get("log_bytes_per_s_per_source"), list_cell(row),
                row_other(row), flag_text(row_flags(row))))
        groups.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, r.get("servers", ""), r.get("peak_rss_mb"), fmt(r.get("rss_after_mb")), fmt(r.get("sigterm_s")),
            r.get("max_threads"), r.get("max_fds"), r.get("wall_s"), flag_text(group_flags(r))))
    return "\n".join(groups) + "\n\n" + "\n".join(out) + "\n"


def worst_by_target(results):
    """{target: (worst value, where, count of rows past it)} over a run."""
    worst = {}

    def note(key, value, where, numeric):
        cur = worst.get(key)
        n = (cur[2] if cur else 0) + 1
        if cur is None or (numeric(value) > numeric(cur[0])):
            worst[key] = (value, where, n)
        else:
            worst[key] = (cur[0], cur[1], n)

    def num(v):
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            return v
        if isinstance(v, str) and "/" in v:
            a, b = v.split("/")[0], v.split("/")[1].split()[0]
            return int(b) - int(a)  # the more missed, the worse
        return float("inf") if v in ("killed>30", True) else 0
    for name, r in results.items():
        if "rows" not in r:
            continue
        for row in r["rows"]:
            for key, value in row_flags(row).items():
                note(key, value, "%s %s/%s" % (name, row.get("type"), row.get("delivery")), num)
        for key, value in group_flags(r).items():
            note(key, value, name, num)
    return worst


def measured_by_target(results):
    """The worst measured value of each target over a run, past it or not."""
    m = {}

    def keep(key, value, where, worse=lambda a, b: a > b):
        if value is None:
            return
        if key not in m or worse(value, m[key][0]):
            m[key] = (value, where)
    for name, r in results.items():
        if "rows" not in r:
            continue
        for row in r["rows"]:
            where = "%s %s/%s" % (name, row.get("type"), row.get("delivery"))
            keep("peak", row.get("peak_rss_mb"), where)
            keep("after", row.get("rss_after_mb"), where)
            keep("list", row.get("worst_list_s"), where)
            keep("log", log_per_source(row), where)
            if row.get("set") == "unlogged32":
                keep("held_unlogged", unlogged_held(row), where)
                if row.get("delivery") == "silent":
                    keep("idle_unlogged", row.get("held_kb_per_peer"), where)
            elif row.get("set") in ("1 server", "listed32", "logged96", "dnssd32"):
                keep("held_server", row.get("held_kb_per_peer"), where)
            if "admitted_within_1s" in row:
                keep("admission", row["admission"], where, lambda a, b: int(a.split("/")[0]) < int(b.split("/")[0]))
            keep("gcs", row.get("get_client_state_s"), where)
            keep("list_callers", row.get("worst_list_with_callers_s"), where)
            if row.get("list_runs"):
                keep("local_list", row.get("list_answered"), where, lambda a, b: a < b)
        keep("peak", r.get("peak_rss_mb"), name)
        keep("after", r.get("rss_after_mb"), name)
        st = r.get("sigterm_s")
        keep("sigterm", st, name, lambda a, b: (999 if isinstance(a, str) else a) > (999 if isinstance(b, str) else b))
        for each in r.get("sigterm_each") or []:
            keep("sigterm", each, name, lambda a, b: (999 if isinstance(a, str) else a) > (999 if isinstance(b, str)
                                                                                           else b))
    return m


def summary_table(results):
    measured = measured_by_target(results)
    past = worst_by_target(results)
    out = ["| target | bound | worst measured (where) | rows past it | past target |", "|---|---|---|---|---|"]
    for key, what, bound in TARGETS:
        value, where = measured.get(key, (None, ""))
        n = past.get(key, (None, None, 0))[2]
        verdict = "no target" if key == "idle_unlogged" else "**PAST**" if n else "ok"
        out.append("| %s | %s | %s (%s) | %d | %s |" % (what, bound, fmt(value), where, n, verdict))
    died = past.get("died", (None, None, 0))[2]
    if died:
        out.append("| the client lived through every attack | | | %d | **PAST** |" % died)
    return "\n".join(out) + "\n"


def compare_matrix(before, after):
    """Two runs' matrix side by side: the summary, then every row "before -> after"."""
    out = ["### Per target", "", "| target | bound | before: worst (rows past) | after: worst (rows past) | after |",
           "|---|---|---|---|---|"]
    idle_baseline(before)
    idle_baseline(after)
    mb, ma = measured_by_target(before), measured_by_target(after)
    pb, pa = worst_by_target(before), worst_by_target(after)
    for key, what, bound in TARGETS:
        nb, na = pb.get(key, (0, 0, 0))[2], pa.get(key, (0, 0, 0))[2]
        out.append("| %s | %s | %s (%d) | %s (%d) | %s |" % (
            what, bound, fmt(mb.get(key, (None,))[0]), nb, fmt(ma.get(key, (None,))[0]), na,
            "no target" if key == "idle_unlogged" else "**PAST**" if na else "ok"))
    out += ["", "### Groups", "", "| group | peak RSS MB | RSS 10 s after MB | SIGTERM s | threads | after: past target |",
            "|---|---|---|---|---|---|"]
    names = [n for n in list(before) + [n for n in after if n not in before]]
    for name in names:
        b, a = before.get(name, {}), after.get(name, {})
        if "rows" not in b and "rows" not in a:
            continue
        out.append("| %s | %s -> %s | %s -> %s | %s -> %s | %s -> %s | %s |" % (
            name, fmt(b.get("peak_rss_mb")), fmt(a.get("peak_rss_mb")), fmt(b.get("rss_after_mb")),
            fmt(a.get("rss_after_mb")), fmt(b.get("sigterm_s")), fmt(a.get("sigterm_s")),
            fmt(b.get("max_threads")), fmt(a.get("max_threads")), flag_text(group_flags(a)) if a else "not run"))
    out += ["", "### Rows", "", "| group | type | delivery | peak RSS MB | held KB/peer | RSS after MB"
            " | log B in the busiest second/source | log B/s over the phase/source"
            " | worst LIST s | other (after) | after: past target |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name in names:
        brows = dict((row_key(name, r), r) for r in before.get(name, {}).get("rows", []))
        arows = dict((row_key(name, r), r) for r in after.get(name, {}).get("rows", []))
        for key in list(brows) + [k for k in arows if k not in brows]:
            b, a = brows.get(key, {}), arows.get(key, {})
            any_row = a or b
            cells = "| %s | %s | %s" + " | %s -> %s" * 6 + " | %s | %s |"
            out.append(cells % (
                name, any_row.get("type"), any_row.get("delivery"), fmt(b.get("peak_rss_mb")),
                fmt(a.get("peak_rss_mb")), held_cell(b) if b else "-", held_cell(a) if a else "-",
                fmt(b.get("rss_after_mb")), fmt(a.get("rss_after_mb")), fmt(b.get("log_worst_second_per_source")),
                fmt(a.get("log_worst_second_per_source")), fmt(b.get("log_bytes_per_s_per_source")),
                fmt(a.get("log_bytes_per_s_per_source")), list_cell(b) if b else "-", list_cell(a) if a else "-",
                row_other(a), flag_text(row_flags(a)) if a else "not run"))
    return "\n".join(out) + "\n"


def write_markdown(path, client, settings, results, finished, loadavg):
    idle_baseline(results)
    with open(path, "w") as f:
        f.write("Client: `%s`; %s; %s; load average at the end: %s (the machine is shared)\n\n" % (
            client, finished, settings, loadavg))
        if any("rows" in r for r in results.values()):
            f.write("## Per target\n\n" + summary_table(results) + "\n## Groups and rows\n\n")
            f.write(matrix_table(results) + "\n")
            for n, _, what, _ in MATRIX:
                if n in results:
                    f.write("- %s: %s\n" % (n, what))
            f.write("\nDeliveries:\n")
            for d, what in DELIVERIES:
                f.write("- %s: %s\n" % (d, what))
            f.write("\nTypes: %s\n" % ", ".join("%d %s" % (e[0], e[1]) for e in PEER_TYPES))
        older = dict((n, r) for n, r in results.items() if "rows" not in r)
        if older:
            f.write("\n" + table(older) + "\n")
            for n, _, what in ATTACKS:
                if n in older:
                    f.write("- %s: %s\n" % (n, what))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--client")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--flood-seconds", type=float, default=10.0)
    ap.add_argument("--type-seconds", type=float, default=3.0)
    ap.add_argument("--quick", action="store_true", help="--flood-seconds 2 --type-seconds 0.5")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep-logs", metavar="DIR", help="copy each attack's client log to DIR/NAME.log")
    ap.add_argument("--inner", help=argparse.SUPPRESS)
    ap.add_argument("--compare", nargs=2, metavar=("BEFORE.json", "AFTER.json"),
                    help="print two runs side by side and exit")
    ap.add_argument("--render", metavar="FILE.json", help="write FILE.md again from FILE.json and exit")
    args = ap.parse_args()
    if args.render:
        run = json.load(open(args.render))
        write_markdown(os.path.splitext(args.render)[0] + ".md", run["client"], run.get("settings", ""),
                       run["results"], run.get("finished", ""), run.get("loadavg_end", ""))
        return 0
    if args.quick:
        args.flood_seconds, args.type_seconds = 2.0, 0.5
    if args.compare:
        before = json.load(open(args.compare[0]))
        after = json.load(open(args.compare[1]))
        for label, run in (("before", before), ("after", after)):
            sys.stdout.write("%s: %s, %s\n" % (label, run.get("client"), run.get("settings", "")))
        sys.stdout.write("\n")
        if any("rows" in r for r in list(before["results"].values()) + list(after["results"].values())):
            sys.stdout.write(compare_matrix(before["results"], after["results"]))
        if any("rows" not in r for r in list(before["results"].values()) + list(after["results"].values())):
            sys.stdout.write("\n" + compare(*args.compare))
        return 0
    if args.list:
        for n, _, what, family in MATRIX:
            print("%-18s %-7s %s" % (n, family, what))
        for n, _, what in ATTACKS:
            print("%-18s %-7s %s" % (n, "older", what))
        return 0
    if not args.client or not os.access(args.client, os.X_OK):
        ap.error("--client must name an executable")
    args.client = os.path.abspath(args.client)
    if args.inner:
        inner(args)
        return 0
    if os.geteuid() != 0:
        ap.error("needs root (private namespaces)")
    families = {}
    for n, _, _, family in MATRIX:
        families.setdefault(family, []).append(n)
    names = []
    for n in args.only or [n for n, _, _, _ in MATRIX]:
        names += families.get(n, [n])
    known = set(n for n, _, _ in ATTACKS) | set(n for n, _, _, _ in MATRIX)
    unknown = set(names) - known
    if unknown:
        ap.error("unknown attack(s): %s" % ", ".join(sorted(unknown)))
    settings = "flood %s s per phase, %s s per type" % (args.flood_seconds, args.type_seconds)
    results = {}
    run_started = time.monotonic()

    def save():
        with open(args.out + ".json", "w") as f:
            json.dump({"client": args.client, "settings": settings, "results": results}, f, indent=1)

    for name in names:
        cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
               os.path.abspath(__file__), "--inner", name, "--client", args.client,
               "--flood-seconds", str(args.flood_seconds), "--type-seconds", str(args.type_seconds)]
        if args.keep_logs:
            os.makedirs(args.keep_logs, exist_ok=True)
            cmd += ["--keep-logs", os.path.abspath(args.keep_logs)]
        limit = group_limit(args, name) if name in families.get("types", []) + [
            n for n, _, _, _ in MATRIX] else ATTACK_HARD_LIMIT_S
        started = time.monotonic()
        print("== %s (at most %d s)" % (name, limit), flush=True)
        try:
            out = subprocess.run(cmd, timeout=limit, stdout=subprocess.PIPE).stdout.decode()
            lines = [l for l in out.splitlines() if l.startswith(RESULT_MARK)]
            if not lines:
                raise ValueError("the attack wrote no result")
            results[name] = json.loads(lines[-1][len(RESULT_MARK):])
        except subprocess.TimeoutExpired as e:
            results[name] = {"error": "attack ran past %d s and was killed" % limit}
            lines = [l for l in (e.stdout or b"").decode("utf-8", "replace").splitlines() if l.startswith(RESULT_MARK)]
            if lines:
                results[name] = json.loads(lines[-1][len(RESULT_MARK):])
                results[name]["error"] += "; killed at the group's limit of %d s" % limit
        except (OSError, ValueError) as e:
            results[name] = {"error": "no result: %s" % e}
        if name in [n for n, _, _, _ in MATRIX]:
            results[name].setdefault("rows", [])
        results[name]["wall_s"] = round(time.monotonic() - started, 1)
        results[name]["loadavg"] = open("/proc/loadavg").read().split(" ", 3)[:3]
        print(json.dumps({k: v for k, v in results[name].items() if k not in ("log_tail", "rows")}), flush=True)
        save()
    total = round(time.monotonic() - run_started)
    settings += "; whole run %d s" % total
    save()
    finished = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    loadavg = open("/proc/loadavg").read().split(" ", 3)[:3]
    with open(args.out + ".json", "w") as f:
        json.dump({"client": args.client, "settings": settings, "finished": finished, "loadavg_end": loadavg,
                   "results": results}, f, indent=1)
    write_markdown(args.out + ".md", args.client, settings, results, finished, loadavg)
    print("whole run: %d s; see %s.md" % (total, args.out))
    return 0

if __name__ == "__main__":
    sys.exit(main())
