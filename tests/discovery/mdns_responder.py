#!/usr/bin/python3
"""A scriptable multicast DNS responder for the browser's tests.

Listens on 224.0.0.251 port 5353 on one IPv4 interface (RFC 6762), writes
every query it receives to a record file, and answers each query with the
datagrams its scenario lists. It is meant to run alone in a network namespace
that a test made; it ends by itself after --lifetime seconds or when its
standard input closes.

Scenario (JSON object, every key optional):
  "answers": list of datagrams sent, in order, for every query. Each is
      {"raw": "<hex>"}                    sent as it is, or
      {"service": {...}}                  encoded here (see encode_service),
    with an optional "delay" (seconds after the query, default 0).
  "reply": "auto" (default) answers as RFC 6762 asks: a query from a port
      other than 5353 is a legacy unicast query answered directly to its
      source (section 6.7), a QU question from port 5353 is answered
      directly to the source's port 5353 (section 5.4), anything else goes
      to the group. "multicast" always answers to the group.
  "max_queries": queries answered at most (default 100).

With --answer-from the answers leave from that address of the namespace
(a second responder on the same link, seen as another host).

Record file: one line per received query, "<source address> <source port>
<hex of the datagram>". A line "ready" on standard output says that the
group is joined and the port bound.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353

TYPE_A = 1
TYPE_PTR = 12
TYPE_TXT = 16
TYPE_AAAA = 28
TYPE_SRV = 33
CLASS_IN = 1
CACHE_FLUSH = 0x8000
QU_BIT = 0x8000


class Writer:
    """Builds one DNS message with name compression (RFC 1035 4.1.4)."""

    def __init__(self):
        self.data = bytearray()
        self.offsets = {}

    def u16(self, value):
        self.data += struct.pack("!H", value)

    def u32(self, value):
        self.data += struct.pack("!I", value)

    def name(self, text):
        labels = [label for label in text.split(".") if label]
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.offsets:
                self.u16(0xC000 | self.offsets[suffix])
                return
            if len(self.data) < 0x3FFF:
                self.offsets[suffix] = len(self.data)
            raw = labels[i].encode("utf-8")
            self.data.append(len(raw))
            self.data += raw
        self.data.append(0)

    def record(self, owner, rtype, rclass, ttl, write_rdata):
        self.name(owner)
        self.u16(rtype)
        self.u16(rclass)
        self.u32(ttl)
        length_at = len(self.data)
        self.u16(0)
        write_rdata()
        length = len(self.data) - length_at - 2
        self.data[length_at:length_at + 2] = struct.pack("!H", length)


def encode_service(service, query_id, question, legacy):
    """A response announcing one service instance (RFC 6763 sections 4-6, 12).

    service: {"instance": "Hub", "type": "_kxusb._tcp", "host": "hub",
              "port": 7575, "txt": ["KEY"], "ipv4": "10.0.0.1",
              "ipv6": "fe80::1", "ptr": true, "srv": true}
    The PTR record is the answer, the SRV, TXT and address records are
    additional records. A legacy unicast answer echoes the query's id and
    question and uses short TTLs (RFC 6762 section 6.7).
    """
    stype = service.get("type", "_kxusb._tcp") + ".local"
    instance = service.get("instance", "Hub") + "." + stype
    host = service.get("host", "hub") + ".local"
    ttl_long = 10 if legacy else 4500
    ttl_short = 10 if legacy else 120
    flush = 0 if legacy else CACHE_FLUSH

    w = Writer()
    answers = []
    additional = []
    if service.get("ptr", True):
        answers.append((stype, TYPE_PTR, CLASS_IN, ttl_long, lambda: w.name(instance)))

    if service.get("srv", True):
        def srv():
            w.u16(0)
            w.u16(0)
            w.u16(int(service.get("port", 7575)))
            w.name(host)
        additional.append((instance, TYPE_SRV, CLASS_IN | flush, ttl_short, srv))

    if "txt" in service:
        def txt():
            strings = service["txt"] or [""]
            for s in strings:
                raw = s.encode("utf-8")[:255]
                w.data.append(len(raw))
                w.data += raw
        additional.append((instance, TYPE_TXT, CLASS_IN | flush, ttl_long, txt))

    if service.get("ipv4"):
        packed4 = socket.inet_pton(socket.AF_INET, service["ipv4"])
        additional.append((host, TYPE_A, CLASS_IN | flush, ttl_short, lambda: w.data.extend(packed4)))
    if service.get("ipv6"):
        packed6 = socket.inet_pton(socket.AF_INET6, service["ipv6"])
        additional.append((host, TYPE_AAAA, CLASS_IN | flush, ttl_short, lambda: w.data.extend(packed6)))

    w.u16(query_id if legacy else 0)
    w.u16(0x8400)  # response, authoritative
    w.u16(1 if legacy and question else 0)
    w.u16(len(answers))
    w.u16(0)
    w.u16(len(additional))
    if legacy and question:
        qname, qtype, qclass = question
        w.name(qname)
        w.u16(qtype)
        w.u16(qclass & 0x7FFF)
    for owner, rtype, rclass, ttl, rdata in answers + additional:
        w.record(owner, rtype, rclass, ttl, rdata)
    return bytes(w.data)


def read_question(data):
    """The first question of a query: (name, type, class), or None.

    Only plain labels are read; a query is always written uncompressed.
    """
    if len(data) < 12 or struct.unpack("!H", data[4:6])[0] < 1:
        return None
    pos = 12
    labels = []
    for _ in range(128):
        if pos >= len(data):
            return None
        length = data[pos]
        if length == 0:
            pos += 1
            break
        if length > 63 or pos + 1 + length > len(data):
            return None
        labels.append(data[pos + 1:pos + 1 + length].decode("utf-8", "replace"))
        pos += 1 + length
    else:
        return None
    if pos + 4 > len(data):
        return None
    qtype, qclass = struct.unpack("!HH", data[pos:pos + 4])
    return (".".join(labels) + ".", qtype, qclass)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True, help="IPv4 address of the interface to serve")
    parser.add_argument("--scenario", required=True, help="scenario JSON file")
    parser.add_argument("--record", required=True, help="file that receives the queries")
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--answer-from", help="send the answers from this address of the namespace")
    args = parser.parse_args()

    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    answers = scenario.get("answers", [])
    reply_mode = scenario.get("reply", "auto")
    max_queries = int(scenario.get("max_queries", 100))

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    iface = socket.inet_aton(args.address)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + iface)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, iface)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    out = sock
    if args.answer_from:
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        out.bind((args.answer_from, PORT))
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, iface)
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    record = open(args.record, "a", encoding="ascii")
    print("ready", flush=True)

    deadline = time.monotonic() + args.lifetime
    pending = []  # (send time, datagram, destination)
    answered = 0
    stdin_fd = sys.stdin.fileno()
    watch = [sock, stdin_fd]
    while time.monotonic() < deadline:
        now = time.monotonic()
        timeout = deadline - now
        if pending:
            timeout = max(0.0, min(timeout, min(p[0] for p in pending) - now))
        readable, _, _ = select.select(watch, [], [], timeout)
        if stdin_fd in readable and not os.read(stdin_fd, 4096):
            break  # the test went away
        if sock in readable:
            data, source = sock.recvfrom(9000)
            flags = struct.unpack("!H", data[2:4])[0] if len(data) >= 4 else 0
            if flags & 0x8000:
                continue  # a response (possibly our own), not a query
            record.write("%s %d %s\n" % (source[0], source[1], data.hex()))
            record.flush()
            if answered >= max_queries:
                continue
            answered += 1
            question = read_question(data)
            legacy = source[1] != PORT
            query_id = struct.unpack("!H", data[0:2])[0] if len(data) >= 2 else 0
            if reply_mode == "multicast":
                destination = (GROUP, PORT)
            elif legacy:
                destination = source
            elif question and question[2] & QU_BIT:
                destination = (source[0], PORT)
            else:
                destination = (GROUP, PORT)
            sent_at = time.monotonic()
            for answer in answers:
                if "raw" in answer:
                    datagram = bytes.fromhex(answer["raw"])
                else:
                    datagram = encode_service(answer["service"], query_id, question,
                                              legacy and reply_mode != "multicast")
                pending.append((sent_at + float(answer.get("delay", 0)), datagram, destination))
        now = time.monotonic()
        due = [p for p in pending if p[0] <= now]
        pending = [p for p in pending if p[0] > now]
        for _, datagram, destination in due:
            out.sendto(datagram, destination)
    record.close()


if __name__ == "__main__":
    main()
