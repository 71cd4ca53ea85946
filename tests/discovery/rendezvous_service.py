#!/usr/bin/python3
"""A rendezvous service for tests: registers parties over UDP and introduces
a client to the server it asks for.

Written from the wire layout alone (it shares nothing with the client):
every datagram is 90 bytes; byte 0 is the type, bytes 1-4 a session id.
Types 1 and 2 (hellos) carry an X25519 public key at 5-36 as a big-endian
number; all others are Blowfish-CFB64 encrypted with the 32-byte session
key (the X25519 secret, big-endian) and the vector b"Tetherly".

Usage: rendezvous_service.py [--bind ADDR] [options]
Prints one line per event on stdout (flushed):
  PORT <n>                       listening (first line)
  HELLO <ip>:<port>              a client hello arrived
  REGISTERED <idhex> <mode> <ip>:<port> <localip>:<localport> <pinhex>
  REFUSED <ip>:<port>            a registration was refused (--refuse-from)
  KEEPALIVE <ip>:<port>          a keep-alive arrived (acked unless --no-keepalive-ack)
  CONNECT <idhex> <pinhex>       a connect request arrived
  WRONGPIN <idhex>               the PIN did not match; RDV_WRONG_PIN sent
  INTRODUCED <idhex> <idhex>     both parties got each other's addresses
  FORGED                         the --forge datagrams went out
  FORGER_GOT <n>                 a datagram of n bytes reached the forging socket
  MARK                           a non-90-byte datagram "mark" arrived (for ordering)
  NAMING <idhex> <pinhex>        from now on RDV_WRONG_PIN names this id and PIN
  FLOODED <n>                    the FLOOD-ADDRESSES datagrams went out
Input lines:
  WRONGPIN-NAMES <idhex> <pinhex>  answer a wrong PIN naming this id and PIN
                                   instead of the ones asked for
  FLOOD-ADDRESSES <n> <ip:port> <ip:port> [nomark]
                                 a hostile service from now on: answer a connect
                                 request with n RDV_PEER_ADDRESSES naming the
                                 first and the second endpoint as the peer's,
                                 then, until QUIET, a RDV_WRONG_PIN for what was
                                 asked every 50 ms (a mark that follows the
                                 flood, sent again in case one is lost; none with
                                 nomark); said back as WILL-FLOOD <n>
  QUIET                          stop the marks that follow a flood
Options:
  --refuse-from IP               refuse registrations whose source is IP ("all": every one)
  --no-keepalive-ack             never answer keep-alives
  --forge                        before introducing, send from another socket:
                                 RDV_WRONG_PIN, RDV_PEER_ADDRESSES, a probe and a
                                 reply with a wrong id, each keyed for the client
"""

import os
import select
import socket
import struct
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish

SIZE = 90
VECTOR = b"Tetherly"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def crypt(key, data, encrypt):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cipher = Cipher(Blowfish(bytes(key)), modes.CFB(VECTOR))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(bytes(data)) + op.finalize()


def raw_public(private):
    little = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return little[::-1]


def agree(private, big_endian_public):
    peer = X25519PublicKey.from_public_bytes(bytes(big_endian_public)[::-1])
    return private.exchange(peer)[::-1]


def endpoint_text(addr):
    return "%s:%d" % addr


def packed_endpoint(ip, port):
    # port then address, both network byte order
    return struct.pack("!H", port) + socket.inet_aton(ip)


def datagram(kind, session=0, fields=()):
    out = bytearray(SIZE)
    out[0] = kind
    out[1:5] = struct.pack("!I", session)
    for offset, value in fields:
        out[offset:offset + len(value)] = value
    return bytes(out)


class Party:
    def __init__(self, addr, key, session, ident, pin, mode, local):
        self.addr, self.key, self.session = addr, key, session
        self.ident, self.pin, self.mode, self.local = ident, pin, mode, local


def main():
    args = sys.argv[1:]
    bind = "0.0.0.0"
    refuse_from = None
    keepalive_ack = True
    forge = False
    wrong_pin_names = None  # (id, pin) a wrong-PIN answer names instead
    flood = None  # (count, first, second) of FLOOD-ADDRESSES
    mark_flood = True
    marking = None  # (party, the wrong-PIN datagram) while marks go out
    i = 0
    while i < len(args):
        if args[i] == "--bind":
            bind = args[i + 1]
            i += 1
        elif args[i] == "--refuse-from":
            refuse_from = args[i + 1]
            i += 1
        elif args[i] == "--no-keepalive-ack":
            keepalive_ack = False
        elif args[i] == "--forge":
            forge = True
        else:
            sys.stderr.write("unknown argument %s\n" % args[i])
            return 2
        i += 1

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind, 0))
    forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger.bind((bind, 0))
    say("PORT %d" % sock.getsockname()[1])

    pending = {}   # source -> (private key, session id), after a hello
    parties = {}   # source -> Party, after an accepted registration
    by_id = {}     # identifier bytes -> Party

    while True:
        ready, _, _ = select.select([sock, forger, sys.stdin], [], [], 0.05 if marking else None)
        if marking:
            sock.sendto(crypt(marking[0].key, marking[1], True), marking[0].addr)
        if sys.stdin in ready:
            got = os.read(sys.stdin.fileno(), 4096)
            if not got:
                return 0  # the test closed our input: done
            for line in got.decode("ascii", "replace").splitlines():
                words = line.split()
                if len(words) == 3 and words[0] == "WRONGPIN-NAMES":
                    wrong_pin_names = (bytes.fromhex(words[1]), bytes.fromhex(words[2]))
                    say("NAMING %s %s" % (words[1], words[2]))
                elif len(words) in (4, 5) and words[0] == "FLOOD-ADDRESSES":
                    first, second = words[2].split(":"), words[3].split(":")
                    flood = (int(words[1]), (first[0], int(first[1])), (second[0], int(second[1])))
                    mark_flood = words[4:] != ["nomark"]
                    say("WILL-FLOOD %d" % flood[0])
                elif words == ["QUIET"]:
                    marking = None
        if forger in ready:
            data, _ = forger.recvfrom(2048)
            say("FORGER_GOT %d" % len(data))
        if sock not in ready:
            continue
        data, source = sock.recvfrom(2048)
        if data == b"mark":
            say("MARK")
            continue
        if len(data) != SIZE:
            continue
        # Encrypted datagrams start with any byte, 1 included: only a source
        # the service knows nothing of yet is taken to say hello.
        if data[0] == 1 and source not in pending and source not in parties:
            private = X25519PrivateKey.generate()
            session = struct.unpack("!I", os.urandom(4))[0]
            pending[source] = (agree(private, data[5:37]), session)
            say("HELLO %s" % endpoint_text(source))
            sock.sendto(datagram(2, session, [(5, raw_public(private))]), source)
            continue
        if source in pending:
            key, session = pending.pop(source)
            plain = crypt(key, data, False)
            if plain[0] != 3:
                continue
            ident, pin, mode = plain[5:21], plain[21:25], plain[29]
            lport = struct.unpack("!H", plain[30:32])[0]
            lip = socket.inet_ntoa(plain[32:36])
            if refuse_from is not None and refuse_from in ("all", source[0]):
                say("REFUSED %s" % endpoint_text(source))
                sock.sendto(crypt(key, datagram(4, session), True), source)
                continue
            party = Party(source, key, session, ident, pin, mode, (lip, lport))
            parties[source] = party
            by_id[ident] = party
            token = os.urandom(4)
            say("REGISTERED %s %d %s %s:%d %s" % (ident.hex(), mode, endpoint_text(source), lip, lport, pin.hex()))
            sock.sendto(crypt(key, datagram(4, session, [(5, token), (9, b"\x01")]), True), source)
            continue
        party = parties.get(source)
        if party is None:
            continue
        plain = crypt(party.key, data, False)
        if plain[0] == 5:
            say("KEEPALIVE %s" % endpoint_text(source))
            if keepalive_ack:
                sock.sendto(crypt(party.key, datagram(10), True), source)
        elif plain[0] == 6:
            wanted, pin = plain[5:21], plain[21:25]
            say("CONNECT %s %s" % (wanted.hex(), pin.hex()))
            if flood is not None:
                count, first, second = flood
                fields = [(5, bytes(range(32))), (37, packed_endpoint(*second)), (43, packed_endpoint(*first))]
                introduction = crypt(party.key, datagram(7, 0, fields), True)
                for _ in range(count):
                    sock.sendto(introduction, source)
                say("FLOODED %d" % count)
                if mark_flood:
                    marking = (party, datagram(12, 0, [(5, wanted), (21, pin)]))
                continue
            target = by_id.get(wanted)
            if target is None:
                continue
            if forge:
                stranger = bytes(range(100, 116))
                fakes = [
                    datagram(12, 0, [(5, wanted), (21, pin)]),
                    datagram(7, 0, [(5, bytes(32)), (37, packed_endpoint(*forger.getsockname())),
                                    (43, packed_endpoint(*forger.getsockname()))]),
                    datagram(8, 7, [(5, stranger), (21, bytes(32)), (53, b"stranger")]),
                    datagram(9, 7, [(5, stranger), (21, b"stranger"), (58, bytes(32))]),
                    datagram(11, 7),
                ]
                for fake in fakes:
                    forger.sendto(crypt(party.key, fake, True), source)
                say("FORGED")
            if target.pin != pin:
                say("WRONGPIN %s" % wanted.hex())
                named_id, named_pin = wrong_pin_names or (wanted, pin)
                sock.sendto(crypt(party.key, datagram(12, 0, [(5, named_id), (21, named_pin)]), True), source)
                continue
            for me, other in ((party, target), (target, party)):
                fields = [(5, other.key), (37, packed_endpoint(*other.local)), (43, packed_endpoint(*other.addr))]
                sock.sendto(crypt(me.key, datagram(7, 0, fields), True), me.addr)
            say("INTRODUCED %s %s" % (party.ident.hex(), target.ident.hex()))


if __name__ == "__main__":
    sys.exit(main())
