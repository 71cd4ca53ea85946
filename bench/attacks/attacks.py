#!/usr/bin/python3
"""Hostile-peer measurements for kxclient: memory, log growth, command answer
times, shutdown time and admission of real servers while peers misbehave.

Usage (as root; every attack runs in a fresh private mount and network
namespace, so nothing leaves this machine's loopback of that namespace):

  bench/attacks/attacks.py --client PATH [--only NAME ...] [--out FILE]
                           [--flood-seconds S] [--list]

  --client   the kxclient executable to measure
  --only     run only these attacks (see --list for the names)
  --out      base name of the results: FILE.json (raw) and FILE.md (table);
             default bench/attacks/results
  --flood-seconds  how long each flood runs (default 20, at most 30)
  --compare BEFORE.json AFTER.json  print two runs side by side (markdown)
  --keep-logs DIR  copy each attack's client log to DIR/NAME.log (not under
             /tmp or /run, which each attack covers with its own; they can
             be large: hundreds of MB for the log floods)

Each attack starts the client in the foreground (-l /tmp/client.log, -e,
-c /tmp/kx.ini) with the vhci_hcd stand-in files the whole-program tests use,
points it at hostile servers on 127.0.0.x (manual hubs, or its reverse
ports), and measures:
  peak_rss_mb     VmHWM of the client at the end of the flood
  rss_after_mb    VmRSS 10 s after the flood ended (peers stay connected)
  log_bytes       bytes the log grew during the flood, and log_bytes_per_s
  worst_list_s    the slowest "kxclient -t LIST" answer during the attack
                  (one every ~0.5 s; 15 s means no answer)
  sigterm_s       how long SIGTERM takes to end the client right after a
                  second flood as long as the first (flood attacks; sent
                  after the 10 s pause) or right after the attack
                  (admission attacks)
  peak_rss_end_mb VmHWM just before SIGTERM (includes the second flood)
  admission       for admission attacks: "<listed>/<tries>" of a real server
A client whose RSS passes 3 GiB has its flood stopped early ("capped").
The whole run is bounded: each attack has a hard limit (150 s) and is killed
past it; all of them take about 8 minutes with the default flood time.

Needs unshare (util-linux), ip, openssl (the TLS attacks make a throw-away CA)
and liblz4.so.1 (through tests/support/kxserver.py, whose wire layouts the
hostile servers use). Example, then the before/after table:

  sudo bench/attacks/attacks.py --client build/kxclient --out /tmp/after
  bench/attacks/attacks.py --compare bench/attacks/before.json /tmp/after.json
"""

import argparse
import json
import os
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
RSS_CAP_KB = 3 * 1024 * 1024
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
    def __init__(self, config_text):
        write(CONFIG, config_text, 0o600)
        self.proc = subprocess.Popen([INNER_CLIENT, "-c", CONFIG, "-l", LOG, "-e"], env=client_env(), cwd="/tmp",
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


def flood_servers(args, listeners, chunks, servers_label, extra=None, announce=None):
    """Starts the client on manual hubs, floods each with its chunk, measures."""
    client = Client(manual_config(listeners))
    if not client.wait_log("IPC available at", 20):
        return {"error": "client did not start"}
    peers = [l.current(20) for l in listeners]
    if any(p is None for p in peers):
        client.terminate()
        return {"error": "not every server was logged in"}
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


ATTACKS = [
    ("alerts", attack_alerts, "one server's 64 KiB alerts"),
    ("notices", attack_notices, "empty notices while another server's alerts keep the main thread busy"),
    ("usb4", attack_usb4, "USB answers (type 14, 205 KB LZ4 -> 50 MiB) for devices not held, 4 servers"),
    ("usb16", attack_usb16, "the same from 16 servers"),
    ("binds", attack_binds_bounded, "100,000 unasked bind answers"),
    ("devices", attack_devices, "20 reverse servers x 1,024 devices, then GET CLIENT STATE"),
    ("stall_plain", attack_stall_plain, "32 stalling plain peers that reconnect vs a real server"),
    ("stall_plain_1addr", attack_stall_plain_1addr, "the same from one address"),
    ("silent_tls", attack_silent_tls, "32 silent TLS peers vs a real TLS server"),
    ("full_plain", attack_full_plain, "128 logged-in plain peers, then a TLS server"),
    ("serial", attack_serial, "manual server with serial \"127.0.0.9\" vs the real 127.0.0.9"),
]


# ---------------------------------------------------------------------------

def inner(args):
    setup_namespace(args.client)
    fn = dict((n, f) for n, f, _ in ATTACKS)[args.inner]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--client")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--flood-seconds", type=float, default=20.0)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep-logs", metavar="DIR", help="copy each attack's client log to DIR/NAME.log")
    ap.add_argument("--inner", help=argparse.SUPPRESS)
    ap.add_argument("--compare", nargs=2, metavar=("BEFORE.json", "AFTER.json"),
                    help="print two runs side by side and exit")
    args = ap.parse_args()
    if args.compare:
        sys.stdout.write(compare(*args.compare))
        return 0
    if args.list:
        for n, _, what in ATTACKS:
            print("%-12s %s" % (n, what))
        return 0
    if not args.client or not os.access(args.client, os.X_OK):
        ap.error("--client must name an executable")
    args.client = os.path.abspath(args.client)
    if args.inner:
        inner(args)
        return 0
    if os.geteuid() != 0:
        ap.error("needs root (private namespaces)")
    names = args.only or [n for n, _, _ in ATTACKS]
    unknown = set(names) - set(n for n, _, _ in ATTACKS)
    if unknown:
        ap.error("unknown attack(s): %s" % ", ".join(sorted(unknown)))
    results = {}
    for name in names:
        cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable, os.path.abspath(__file__),
               "--inner", name, "--client", args.client,
               "--flood-seconds", str(args.flood_seconds)]
        if args.keep_logs:
            os.makedirs(args.keep_logs, exist_ok=True)
            cmd += ["--keep-logs", os.path.abspath(args.keep_logs)]
        started = time.monotonic()
        print("== %s" % name, flush=True)
        try:
            out = subprocess.run(cmd, timeout=ATTACK_HARD_LIMIT_S, stdout=subprocess.PIPE).stdout.decode()
            lines = [l for l in out.splitlines() if l.startswith(RESULT_MARK)]
            if not lines:
                raise ValueError("the attack wrote no result")
            results[name] = json.loads(lines[-1][len(RESULT_MARK):])
        except subprocess.TimeoutExpired:
            results[name] = {"error": "attack ran past %d s and was killed" % ATTACK_HARD_LIMIT_S}
        except (OSError, ValueError) as e:
            results[name] = {"error": "no result: %s" % e}
        results[name]["wall_s"] = round(time.monotonic() - started, 1)
        print(json.dumps({k: v for k, v in results[name].items() if k != "log_tail"}), flush=True)
    with open(args.out + ".json", "w") as f:
        json.dump({"client": args.client, "results": results}, f, indent=1)
    with open(args.out + ".md", "w") as f:
        f.write("Client: `%s`; %s; flood %s s per phase; load average at the end: %s\n\n" % (
            args.client, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), flood_for(args.flood_seconds),
            open("/proc/loadavg").read().split(" ", 3)[:3]))
        f.write(table(results))
        f.write("\n")
        for n, _, what in ATTACKS:
            if n in results:
                f.write("- %s: %s\n" % (n, what))
    print(table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
