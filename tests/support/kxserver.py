#!/usr/bin/python3
"""Scriptable stand-in for a USB server, for the client's tests.

Speaks the server's side of the message protocol over TCP: answers the
login, announces devices, answers pings, lends devices (bind and unbind
answers) and plays the devices themselves on the data path, and on command
misbehaves in the ways a test needs (silence, closes, crafted bytes). Every
frame the client sends is recorded as one JSON line in the record file.

Written from the wire layouts alone, on purpose without the client's own
encoder and decoder, so that a layout mistake on either side shows up.

Usage:
  kxserver.py --record FILE [--scenario FILE | --scenario-json TEXT]
              [--listen ADDR] [--port N] [--no-listen]
              [--connect HOST:PORT] [--connect-timeout S] [--max-lifetime S]
              [--tls-cert PEM --tls-key PEM [--tls-ca PEM] [--tls-require-client-cert]]

With --tls-cert every connection, accepted or connected out, is TLS with the
server in the TLS server role; the handshake runs before the connection is
counted and is recorded as "tls" (with the client certificate's subject) or
"tls_failed".

stdout carries exactly one "PORT <n>" line (0 when not listening), then one
"OK[ text]" or "ERR text" line per command read from stdin. The server ends
when stdin closes, on "quit", or after --max-lifetime seconds.

Commands (one per line; <conn> is a connection number, 1, 2, ... in the
order connections were established, or "*" for every open connection):
  send_devices <conn>               announce every configured device
  send_device <conn> <json>         announce one device (fields over defaults)
  login_ack <conn> [json]           send a login acknowledgement now
  server_ping <conn>                send one server ping
  server_ping_every <conn> <s>      send server pings every s seconds (0 stops)
  silent <conn> / resume <conn>     stop / restart automatic answers and sends
  stall <conn> / unstall <conn>     stop / restart reading from the socket
  close <conn>                      flush, send FIN, then close
  shutdown <conn>                   flush and send FIN, keep reading
  reset <conn>                      close with a reset (RST)
  raw <conn> <hex>                  put these bytes on the socket unchanged
  message <conn> <type> <address> [payload-hex]
  send <conn> <json>                any message: type, address, request_id,
                                    timeout_ms, callback_context, payload,
                                    payload_length, compression
  compression <conn> <auto|raw|lz4> [limit]
  flood <conn> server_ping <count>  send count server pings as fast as the
                                    socket takes them
  flood <conn> device <count> [json]
                                    send count device records (fields over
                                    defaults), the address counting up from
                                    the record's own (1 by default)
  flood <conn> message <count> <type> <address> [payload-hex]
  flood <conn> message <count> <json>
                                    send count copies of one message (the
                                    json: the fields of "send" but
                                    compression, and fill: that many "A"
                                    after the payload)
  flood_status <conn>               "OK made=<n> left=<n> pending=<bytes>":
                                    messages of the last flood made so far and
                                    still to come, and the bytes waiting for
                                    the socket to take them
  flood_stop <conn>                 end the flood (what is buffered still goes)
  scenario <json>                   merge into the scenario of every
                                    connection, open and future
  kick <conn> <address>             someone else takes the device: an unasked
                                    unbind answer with status 2, then the
                                    device record as used by another client
  give_back <conn> <address>        the device record as free again
  bind_answer <conn> <address> [json]
                                    a bind answer now; json: status (1),
                                    speed, device_name, payload_length
                                    (number or "full"), device_info (true:
                                    a status 1 makes the device this
                                    connection's and announces it so)
  interrupt <conn> <address> <hex>  one report ("-" for an empty one) for the
                                    device's interrupt IN requests: answers
                                    the oldest waiting one, else waits for
                                    the next
  device_status <conn> <address>    "OK owner=<ours|other|free>
                                    configuration=<n> buffered=<bytes>
                                    out=<bytes> in=<bytes> waiting=<n>
                                    reports=<n> halted=<endpoints|->"
  connect <host> <port>             connect out to a client that listens
  usbip_listen <address> [port]     "OK <port>": a second listener, on the
                                    listening address, whose connections
                                    speak USB/IP for that scenario device
                                    (see "Direct USB/IP" below)
  usbip_status <n>                  "OK submits=<n> configuration=<n> ..."
                                    (as device_status) of USB/IP connection n
  conns                             "OK" and the open connection numbers
  sync                              "OK" (orders the command stream)
  quit                              "OK", then exit
Commands that send act even while the connection is silent: silence only
stops the server's own answers and periodic messages. A flood makes its
messages only while the socket takes them (a small buffer ahead), so a
client that stops reading holds it back the way TCP holds back any sender;
its frames are not recorded one by one ("flood" and "flood_done" events).

Scenario (a JSON object; every key optional, defaults in DEFAULT_SCENARIO):
  compression_limit, compression       how frames are sent (see encode_frame)
  login_ack: {count, delay, payload_length, header, version: [a, b, c],
              and any key of LOGIN_ACK_LAYOUT}
  devices: [ {payload_length, header_address, and any key of
              DEVICE_INFO_LAYOUT}, ... ]
  announce_devices: after_login | after_ready | never
  answer_ping, server_ping_interval, silent, stall
  reverse_clients: a text that answers each MSG_LIST_REVERSE_CLIENTS at
              once (MSG_LIST_REVERSE_CLIENTS_ACK, the text and a NUL);
              null (the default) leaves them unanswered
  record_bulk_data: false records bulk and isochronous frames (both ways)
              by their header and fixed part ("data_omitted": true,
              "length") instead of their data
  record_bulk_frames: false (with record_bulk_data false) leaves those frames
              unrecorded, as the direct USB/IP path leaves its bulk commands
  per_connection: {"<n>": {any of the above for connection n only}}
Text fields take a string (UTF-8, cut to the field, not forced to end in a
NUL) or {"hex": "..."} for exact bytes; byte fields take hex; payload_length
takes a number (the record is cut there, or zero-extended past its end) or
"full". Unknown keys are refused, so a misspelt field cannot pass unnoticed.

Devices in use. Only the devices of the scenario's list are lent and
played; requests about other addresses are recorded ("unanswered" event)
and get no answer. Keys of a device record that are not announced:
  kind: bulk_loopback (default; one vendor-specific interface, class 0xff,
        high speed, bulk OUT 0x01 and bulk IN 0x81 of 512 bytes, interrupt
        IN 0x82) or hid (a boot keyboard, full speed, interrupt IN 0x81 of
        8 bytes, a report descriptor) or cdc_acm (a serial port, high speed:
        communication interface 2/2/1 with interrupt IN 0x83, data interface
        10 echoing bulk OUT 0x01 on bulk IN 0x81; line coding requests
        answered). A record that
        names its kind (or config_descriptors) announces the configuration,
        interface and class bytes of its descriptors unless it gives them.
  speed: the bind answer's speed byte (0 low, 1 full, 2 high, 3 super)
  device_name: the bind answer's device name (default: the product text)
  device_descriptor: hex of 18 bytes; config_descriptors: [hex, ...]
  use_status: the bind status to answer (default 1, or -9 while someone
        else has the device); a list answers successive requests, its last
        entry staying (a "scenario" command that sets devices starts it over)
  password: MSG_USE_DEVICE is answered -7; MSG_USE_DEVICE_WITH_PASSWORD binds
        when its digest is the MD5 hex of this text, else -8 (a "password"
        event notes digest, prefix and the verdict)
  bind_answer_length: the bind answer's payloadLength (number or "full");
        by default a bind is full and a refusal carries the status alone
  unbind_status: MSG_UNBIND_ACK status for MSG_STOP_USING_DEVICE (default 0;
        a list as for use_status); 0 or more gives the device back
  silent_endpoints: [endpoint, ...] whose requests wait unanswered (0 for
        control requests), until unlinked
A bind (status 1) sends the bind answer (status, speed, device descriptor,
the configuration descriptor sets from byte 56 zero-filled to 65535 bytes,
the NUL-terminated device name), then the device record in use by this
connection: state bits 0 and 1, the login acknowledgement's connection
identifier as bound_uuid, the login's client id and host name, the peer's
address and a bound time. Giving back announces the record free (state bit
1 and the bound fields cleared).

The device side of the data path, per connection and device (fresh on
each bind; the device starts in its first configuration):
  13 -> 14  standard requests (descriptors: device, configuration, string,
            qualifier and other-speed for high speed; status, features,
            configuration, interface), HID class requests and the report
            descriptor; anything else stalls (status -32)
  18 -> 19  bulk OUT appends to one buffer and is answered with its length;
            bulk IN takes up to transferLength bytes from it, waiting for
            data when it is empty; interrupt IN waits for "interrupt";
            interrupt OUT is taken whole; other endpoints stall
  26 -> 27  clears the endpoint's halt, status 0
  30 -> 31  cancels the waiting request of that requestId; i32 at 33: 0
            when one was waiting, -2 when none was ("unlink" event)
  36/77 -> 37  every packet taken whole (OUT) or filled with its packet
            number up to transferLength (IN), status 0
Answers echo the request's requestId and carry the device address.

Direct USB/IP. A connection to a usbip_listen port is a vhci_hcd port's
socket that the guest kernel took over: the server is the device end of the
kernel's USB/IP protocol (48-byte big-endian CMD_SUBMIT / CMD_UNLINK
headers, OUT data after the command, RET_SUBMIT / RET_UNLINK with IN data
after the reply) for one device, emulated exactly as on the data path above
(a fresh EmulatedDevice per connection; silent_endpoints apply). An unlinked
request that was waiting is answered RET_UNLINK -104 (-ECONNRESET) and gets
no RET_SUBMIT; one answered already, 0. USB/IP connections are numbered 1,
2, ... apart from the message connections; their records carry "usbip"
instead of "conn": usbip_listening, usbip_connect, usbip_submit (the head of
every command, or only control ones when record_bulk_data is false),
usbip_unlink, usbip_protocol_error (the connection closes), usbip_close.

Records: one JSON object per line. A received frame has no "event" key:
  {"conn", "frame", "compressed", "message", "type", "time"}
(hex of the frame as received and of the decoded message). Everything else
has "event": listening, connect, close (reason), protocol_error (detail),
sent (each frame the server sent), sent_raw, server_ping_reply, command,
connect_failed, exit, bind (address, status, payload_length), unbind
(address, status), password, unlink, unanswered (type, address, reason).
"""

import argparse
import copy
import ctypes
import errno
import hashlib
import heapq
import ipaddress
import json
import os
import selectors
import ssl
import socket
import struct
import sys
import time

HEADER_SIZE = 33
FRAME_HEADER_SIZE = 8
MAX_FRAME_SIZE = 52428800  # both frame sizes, inclusive
DEFAULT_COMPRESSION_LIMIT = 384
READ_CHUNK = 262144
MAX_LOOP_ITERATIONS = 50_000_000
MAX_FRAMES_PER_READ = 100_000
CLOSE_GRACE_SECONDS = 0.2
FLUSH_TIMEOUT_SECONDS = 2.0
TLS_HANDSHAKE_SECONDS = 20.0
# Sent frames longer than this are noted without their bytes, so that a test
# of the size limits does not write hundreds of megabytes of hex.
SENT_RECORD_LIMIT = 1 << 20
# How far a flood runs ahead of the socket.
FLOOD_AHEAD_BYTES = 65536

# Message types the server side deals with; the full numbering has many
# more, which are recorded under their number like every other frame.
MSG_LOGIN = 0
MSG_LOGIN_ACK = 1
MSG_UNBIND_ACK = 7
MSG_PROTOCOL_READY = 9
MSG_PING = 10
MSG_PING_REPLY = 11
MSG_SERVER_PING = 12
MSG_CONTROL_TRANSFER = 13
MSG_CONTROL_TRANSFER_ACK = 14
MSG_SERVER_PING_REPLY = 15
MSG_DEVICE_INFO = 16
MSG_BULK_INT_TRANSFER = 18
MSG_BULK_INT_TRANSFER_ACK = 19
MSG_USE_DEVICE = 25
MSG_CLEAR_HALT = 26
MSG_CLEAR_HALT_ACK = 27
MSG_UNLINK_REQUEST = 30
MSG_UNLINK_ACK = 31
MSG_STOP_USING_DEVICE = 35
MSG_ISO_TRANSFER = 36
MSG_ISO_TRANSFER_ACK = 37
MSG_BIND_ACK = 39
MSG_LIST_REVERSE_CLIENTS = 64
MSG_LIST_REVERSE_CLIENTS_ACK = 65
MSG_USE_DEVICE_WITH_PASSWORD = 66
MSG_ISO_TRANSFER_V2 = 77

MESSAGE_NAMES = {
    0: "MSG_LOGIN", 1: "MSG_LOGIN_ACK", 7: "MSG_UNBIND_ACK",
    9: "MSG_PROTOCOL_READY", 10: "MSG_PING", 11: "MSG_PING_REPLY",
    12: "MSG_SERVER_PING", 13: "MSG_CONTROL_TRANSFER",
    14: "MSG_CONTROL_TRANSFER_ACK", 15: "MSG_SERVER_PING_REPLY",
    16: "MSG_DEVICE_INFO", 18: "MSG_BULK_INT_TRANSFER",
    19: "MSG_BULK_INT_TRANSFER_ACK", 24: "MSG_SERVER_MESSAGE",
    25: "MSG_USE_DEVICE", 26: "MSG_CLEAR_HALT", 27: "MSG_CLEAR_HALT_ACK",
    30: "MSG_UNLINK_REQUEST", 31: "MSG_UNLINK_ACK",
    35: "MSG_STOP_USING_DEVICE", 36: "MSG_ISO_TRANSFER",
    37: "MSG_ISO_TRANSFER_ACK", 39: "MSG_BIND_ACK",
    40: "MSG_RENAME_SERVER", 41: "MSG_SERVER_CONFIG_CHANGED",
    42: "MSG_SET_DEVICE_NICKNAME", 45: "MSG_SERVER_ALERT",
    46: "MSG_SET_DEBUG_LEVEL", 47: "MSG_ADDRESS_STRING_REQUEST",
    48: "MSG_PORT_POWER_CONTROL", 49: "MSG_PORT_POWER_CONTROL_ACK",
    54: "MSG_START_SERVER_ADMIN", 55: "MSG_START_SERVER_ADMIN_ACK",
    56: "MSG_REMOTE_EXEC_REQUEST", 57: "MSG_REMOTE_EXEC_RESPONSE",
    60: "MSG_CALLBACK", 61: "MSG_IGNORE_DEVICE",
    62: "MSG_ADD_REVERSE_CLIENT", 63: "MSG_REMOVE_REVERSE_CLIENT",
    64: "MSG_LIST_REVERSE_CLIENTS", 65: "MSG_LIST_REVERSE_CLIENTS_ACK",
    66: "MSG_USE_DEVICE_WITH_PASSWORD", 67: "MSG_REQUEST_USE_DEVICE",
    69: "MSG_ENCRYPTED_REQUEST", 75: "MSG_SET_TETHERLY",
    76: "MSG_ISO_TRANSFER_ACK_PACKED", 77: "MSG_ISO_TRANSFER_V2",
    89: "MSG_LIST_GADGETS", 90: "MSG_AVAILABLE_GADGETS",
    91: "MSG_SEND_TO_GADGET",
}

# ---------------------------------------------------------------------------
# Wire layouts. Offsets are message offsets (the payload starts at 33).
# Each entry: (scenario key, offset, width, kind, default).
# Kinds: u8/u16/u32/u64 little-endian numbers; text (UTF-8, cut to the
# width, zero padded, no terminator forced so a full-width text is possible);
# bytes (hex); ipv4/ipv6 (address text or hex); pin (number or hex).

MESSAGE_HEADER_LAYOUT = [
    ("type", 0, 1, "u8", 0),
    ("timeout_ms", 1, 4, "u32", 0),
    ("request_id", 5, 4, "u32", 0),
    ("reserved", 9, 8, "bytes", ""),
    ("callback_context", 17, 8, "u64", 0),
    ("address", 25, 4, "u32", 0),
    ("payload_length", 29, 4, "u32", 0),
]

LOGIN_ACK_LAYOUT = [
    ("protocol_version", 33, 1, "u8", 8),
    ("server_name", 34, 128, "text", "kxserver"),
    ("serial", 162, 37, "text", "KXS-TEST-0001"),
    ("reserved", 199, 2, "bytes", ""),
    ("uuid", 201, 16, "bytes", "5ab0c0de000111102222333344445555"),
    ("server_major", 217, 1, "u8", 5),
    ("server_minor", 218, 1, "u8", 2),
    ("server_revision", 219, 1, "u8", 1),
    ("remote_admin", 220, 1, "u8", 0),
    ("hostname", 221, 256, "text", "kxserver-host"),
    ("interface_name", 477, 256, "text", "lo"),
    ("rendezvous_available", 733, 1, "u8", 0),
    ("rendezvous_enabled", 734, 1, "u8", 0),
    ("rendezvous_id", 735, 16, "bytes", ""),
    ("rendezvous_pin", 751, 4, "pin", 0),
    ("rendezvous_authorized", 755, 1, "u8", 0),
    ("uasp", 756, 1, "u8", 0),
]
# payloadLength values at which each optional block of the acknowledgement
# is complete; the first ends the fixed fields.
LOGIN_ACK_BOUNDARIES = [187, 188, 444, 700, 718, 723, 724]
LOGIN_ACK_FULL = 724

DEVICE_INFO_LAYOUT = [
    ("vendor_id", 33, 2, "u16", 0x1d6b),
    ("product_id", 35, 2, "u16", 0x0104),
    ("vendor", 37, 64, "text", "Kx Vendor"),
    ("product", 101, 64, "text", "Kx Product"),
    ("address", 165, 4, "u32", 1),
    ("state", 169, 1, "u8", 1),
    ("bound_uuid", 170, 16, "bytes", ""),
    ("bound_ip", 186, 4, "ipv4", ""),
    ("nickname", 190, 64, "text", ""),
    ("num_configurations", 254, 1, "u8", 1),
    ("num_interfaces", 255, 1, "u8", 1),
    ("interface_class", 256, 1, "u8", 0),
    ("interface_subclass", 257, 1, "u8", 0),
    ("interface_protocol", 258, 1, "u8", 0),
    # optional blocks
    ("client_id", 259, 64, "text", ""),
    ("bound_ip6", 323, 16, "ipv6", ""),
    ("serial", 339, 128, "text", ""),
    ("bound_hostname", 467, 64, "text", ""),
    ("hide_client_info", 531, 1, "u8", 0),
    ("parent_hub_port", 532, 1, "u8", 0),
    ("parent_hub_address", 533, 4, "u32", 0),
    ("parent_hub_container_id", 537, 16, "bytes", ""),
    ("parent_hub_container_id_prefix", 553, 1, "u8", 0),
    ("container_id", 554, 16, "bytes", ""),
    ("container_id_prefix", 570, 1, "u8", 0),
    ("num_ports", 571, 1, "u8", 0),
    ("bound_time", 572, 32, "text", ""),
]
# Where a flood of device records counts the address up.
DEVICE_ADDRESS_OFFSET = next(offset for key, offset, *_ in DEVICE_INFO_LAYOUT if key == "address")
# The base record, then the end of each optional block.
DEVICE_INFO_BOUNDARIES = [226, 290, 306, 434, 498, 499, 539, 571]
DEVICE_INFO_FULL = 571

DEFAULT_SCENARIO = {
    "compression_limit": DEFAULT_COMPRESSION_LIMIT,
    "compression": "auto",          # auto | raw | lz4
    "login_ack": {
        "count": 1,                 # 0 leaves the login unanswered, 2 answers twice
        "delay": 0.0,               # seconds between the login and the answer
        "payload_length": "full",   # a number, or "full" (724)
        "header": {},               # header fields other than type/payload_length
    },
    "devices": [],
    "announce_devices": "after_login",   # after_login | after_ready | never
    "answer_ping": True,
    "reverse_clients": None,        # text: the answer to MSG_LIST_REVERSE_CLIENTS
    "server_ping_interval": 0.0,    # seconds; 0 sends none by itself
    "silent": False,
    "stall": False,
    "record_bulk_data": True,       # false: bulk and isochronous frames are recorded
                                    # by their head and a byte count, not their data
    "record_bulk_frames": True,     # false (with record_bulk_data false): not recorded at all
}
for _key, _off, _width, _kind, _default in LOGIN_ACK_LAYOUT:
    DEFAULT_SCENARIO["login_ack"][_key] = _default

DEVICE_EXTRA_KEYS = {"payload_length", "header_address"}
# What a device does when the client uses it; none of these is announced.
DEVICE_USE_KEYS = {"kind", "speed", "device_name", "device_descriptor", "config_descriptors",
                   "use_status", "password", "bind_answer_length", "unbind_status",
                   "silent_endpoints"}
BIND_ANSWER_KEYS = {"status", "speed", "device_name", "payload_length", "device_info"}
LOGIN_ACK_EXTRA_KEYS = {"count", "delay", "payload_length", "header", "version"}


class ScenarioError(Exception):
    pass


def deep_merge(base, update):
    """Merges update into a copy of base; dicts merge, everything else replaces."""
    result = copy.deepcopy(base)
    for key, value in update.items():
        if isinstance(value, dict) and isinstance(result.get(key), dict):
            result[key] = deep_merge(result[key], value)
        else:
            result[key] = copy.deepcopy(value)
    return result


def check_keys(where, given, allowed):
    unknown = sorted(set(given) - set(allowed))
    if unknown:
        raise ScenarioError("%s: unknown key(s) %s" % (where, ", ".join(unknown)))


def validate_scenario(scenario):
    check_keys("scenario", scenario, set(DEFAULT_SCENARIO) | {"per_connection"})
    ack = scenario.get("login_ack", {})
    check_keys("login_ack", ack, {k for k, *_ in LOGIN_ACK_LAYOUT} | LOGIN_ACK_EXTRA_KEYS)
    check_keys("login_ack.header", ack.get("header", {}),
               {"timeout_ms", "request_id", "reserved", "callback_context", "address"})
    for index, device in enumerate(scenario.get("devices", [])):
        validate_device(device, "devices[%d]" % index)
    for conn, override in scenario.get("per_connection", {}).items():
        if not str(conn).isdigit():
            raise ScenarioError("per_connection: key %r is not a connection number" % conn)
        validate_scenario(override)
    if scenario.get("compression", "auto") not in ("auto", "raw", "lz4"):
        raise ScenarioError("compression must be auto, raw or lz4")
    if scenario.get("announce_devices", "after_login") not in ("after_login", "after_ready", "never"):
        raise ScenarioError("announce_devices must be after_login, after_ready or never")
    if not isinstance(scenario.get("record_bulk_data", True), bool):
        raise ScenarioError("record_bulk_data must be true or false")
    if not isinstance(scenario.get("record_bulk_frames", True), bool):
        raise ScenarioError("record_bulk_frames must be true or false")


def validate_device(device, where="device"):
    if not isinstance(device, dict):
        raise ScenarioError("%s: not an object" % where)
    check_keys(where, device, {k for k, *_ in DEVICE_INFO_LAYOUT} | DEVICE_EXTRA_KEYS | DEVICE_USE_KEYS)
    try:
        if device.get("kind", "bulk_loopback") not in DEVICE_KINDS:
            raise ScenarioError("kind must be one of %s" % ", ".join(sorted(DEVICE_KINDS)))
        for key in ("use_status", "unbind_status"):
            if key in device:
                status_sequence(device[key])
        if not isinstance(device.get("password", ""), str):
            raise ScenarioError("password must be a text")
        if not isinstance(device.get("device_name", ""), str):
            raise ScenarioError("device_name must be a text")
        if "bind_answer_length" in device:
            resolve_length(device["bind_answer_length"], 0)
        if not 0 <= int(device.get("speed", 0)) <= 255:
            raise ScenarioError("speed must be a byte")
        endpoint_set(device.get("silent_endpoints", []))
        # Descriptors given as hex must parse and fit their fields.
        emulated_descriptors(device)
    except ScenarioError as exc:
        raise ScenarioError("%s: %s" % (where, exc)) from None
    except (TypeError, ValueError) as exc:
        raise ScenarioError("%s: %s" % (where, exc)) from None


def status_sequence(value):
    """A status, or a list of them answering successive requests (the last one stays)."""
    values = value if isinstance(value, list) else [value]
    if not values:
        raise ScenarioError("a status list must not be empty")
    result = []
    for item in values:
        if isinstance(item, bool) or not isinstance(item, int) or not -2**31 <= item < 2**31:
            raise ScenarioError("a status must be a 32-bit signed number, not %r" % (item,))
        result.append(item)
    return result


def endpoint_set(value):
    if not isinstance(value, list):
        raise ScenarioError("silent_endpoints must be a list")
    endpoints = set()
    for item in value:
        number = int(item, 0) if isinstance(item, str) else int(item)
        if not 0 <= number <= 255:
            raise ScenarioError("endpoint %r is not a byte" % (item,))
        endpoints.add(number)
    return endpoints


# ---------------------------------------------------------------------------
# Field encoding

def hex_bytes(text):
    cleaned = "".join(ch for ch in str(text) if ch not in " -:\t")
    return bytes.fromhex(cleaned)


def encode_field(kind, width, value):
    """Returns exactly width bytes for the value of a field."""
    if kind in ("u8", "u16", "u32", "u64"):
        number = int(value)
        return (number & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
    if isinstance(value, dict):
        if set(value) != {"hex"}:
            raise ScenarioError("a byte value object takes only the key 'hex'")
        raw = hex_bytes(value["hex"])
    elif kind == "text":
        raw = str(value).encode("utf-8")
    elif kind == "bytes":
        raw = hex_bytes(value)
    elif kind == "ipv4":
        raw = socket.inet_pton(socket.AF_INET, value) if value else b""
    elif kind == "ipv6":
        raw = socket.inet_pton(socket.AF_INET6, value) if value else b""
    elif kind == "pin":
        raw = hex_bytes(value) if isinstance(value, str) else int(value).to_bytes(4, "little")
    else:
        raise ScenarioError("unknown field kind %s" % kind)
    return raw[:width].ljust(width, b"\0")


def fill_layout(buf, layout, values):
    for key, offset, width, kind, default in layout:
        value = values.get(key, default)
        try:
            buf[offset:offset + width] = encode_field(kind, width, value)
        except (ValueError, TypeError, OSError) as exc:
            raise ScenarioError("field %s: %s" % (key, exc)) from exc


def resolve_length(value, full):
    if value == "full" or value is None:
        return full
    number = int(value)
    if number < 0 or number > MAX_FRAME_SIZE:
        raise ScenarioError("payload_length %d out of range" % number)
    return number


def build_message(msg_type, payload=b"", address=0, timeout_ms=0, request_id=0,
                  callback_context=0, payload_length=None, reserved=""):
    """A 33-byte header and the payload; payload_length may lie on purpose."""
    header = bytearray(HEADER_SIZE)
    fill_layout(header, MESSAGE_HEADER_LAYOUT, {
        "type": msg_type, "timeout_ms": timeout_ms, "request_id": request_id,
        "reserved": reserved, "callback_context": callback_context,
        "address": address,
        "payload_length": len(payload) if payload_length is None else payload_length,
    })
    return bytes(header) + bytes(payload)


def build_from_layout(msg_type, layout, values, full, payload_length, header=None):
    """Lays out every field, then cuts (or zero-extends) the payload to payload_length."""
    length = resolve_length(payload_length, full)
    buf = bytearray(HEADER_SIZE + max(full, length))
    fill_layout(buf, layout, values)
    payload = bytes(buf[HEADER_SIZE:HEADER_SIZE + length])
    return build_message(msg_type, payload, **(header or {}))


def build_login_ack(ack):
    values = dict(ack)
    if "version" in values:
        major, minor, revision = values["version"]
        values.update(server_major=major, server_minor=minor, server_revision=revision)
    return build_from_layout(MSG_LOGIN_ACK, LOGIN_ACK_LAYOUT, values, LOGIN_ACK_FULL,
                             ack.get("payload_length", "full"), ack.get("header", {}))


def build_device_info(device):
    header = {"address": device.get("header_address", 0)}
    values = device
    if "kind" in device or "config_descriptors" in device:
        # A device that names what it is announces its own first configuration
        # unless the record says otherwise.
        values = dict(first_configuration_summary(emulated_descriptors(device)[2]), **device)
    return build_from_layout(MSG_DEVICE_INFO, DEVICE_INFO_LAYOUT, values, DEVICE_INFO_FULL,
                             device.get("payload_length", "full"), header)


def device_address(device):
    return int(device.get("address", DEVICE_ADDRESS_DEFAULT)) & 0xFFFFFFFF


def field_bytes(kind, width, value):
    """A record field's bytes up to its first NUL."""
    return encode_field(kind, width, value).split(b"\0", 1)[0]


# ---------------------------------------------------------------------------
# Emulated USB devices: descriptor sets and the device side of the data path

USB_STALL = -32            # -EPIPE, the status of a stalled request
USB_SPEED_FULL = 1
USB_SPEED_HIGH = 2
CONFIG_DESCRIPTORS_SIZE = 65535
BIND_DEVICE_NAME_OFFSET = 65591   # message offset of the bind answer's device name
BIND_PAYLOAD_FIXED = BIND_DEVICE_NAME_OFFSET - HEADER_SIZE
MAX_QUEUED_REPORTS = 4096

DESC_DEVICE, DESC_CONFIGURATION, DESC_STRING = 1, 2, 3
DESC_INTERFACE, DESC_ENDPOINT, DESC_QUALIFIER, DESC_OTHER_SPEED = 4, 5, 6, 7
DESC_HID, DESC_HID_REPORT = 0x21, 0x22
XFER_CONTROL, XFER_ISOCHRONOUS, XFER_BULK, XFER_INTERRUPT = 0, 1, 2, 3

# A keyboard's boot report: modifier byte, reserved byte, six key codes in;
# five LED bits out.
HID_KEYBOARD_REPORT = bytes.fromhex(
    "05010906a101"              # generic desktop, keyboard, application collection
    "0507" "19e0" "29e7" "1500" "2501" "7501" "9508" "8102"   # 8 modifier bits
    "9501" "7508" "8101"                                     # reserved byte
    "9505" "7501" "0508" "1901" "2905" "9102"                # 5 LEDs
    "9501" "7503" "9101"                                     # LED padding
    "9506" "7508" "1500" "2565" "0507" "1900" "2965" "8100"  # 6 key codes
    "c0")
HID_KEYBOARD_REPORT_SIZE = 8


def usb_device_descriptor(device_class, max_packet0, vendor_id, product_id, num_configurations):
    return struct.pack("<BBHBBBBHHHBBBB", 18, DESC_DEVICE, 0x0200, device_class, 0, 0, max_packet0,
                       int(vendor_id) & 0xFFFF, int(product_id) & 0xFFFF, 0x0100, 1, 2, 3, num_configurations)


def usb_configuration(value, attributes, max_power, interfaces):
    """A configuration descriptor set: head, then each interface's descriptors.

    interfaces: (interface descriptor fields, [class descriptors], [endpoints]).
    """
    body = bytearray()
    for (number, alternate, cls, subclass, protocol), extra, endpoints in interfaces:
        body += struct.pack("<BBBBBBBBB", 9, DESC_INTERFACE, number, alternate, len(endpoints),
                            cls, subclass, protocol, 0)
        for descriptor in extra:
            body += descriptor
        for address, attributes_, max_packet, interval in endpoints:
            body += struct.pack("<BBBBHB", 7, DESC_ENDPOINT, address, attributes_, max_packet, interval)
    count = len({number for (number, *_), _e, _p in interfaces})
    return struct.pack("<BBHBBBBB", 9, DESC_CONFIGURATION, 9 + len(body), count, value, 0,
                       attributes, max_power) + bytes(body)


def kind_bulk_loopback(device):
    """Vendor-specific, high speed: bulk OUT 0x01 into a buffer that bulk IN
    0x81 reads back, and an interrupt IN 0x82 fed by commands."""
    config = usb_configuration(1, 0x80, 250, [
        ((0, 0, 0xFF, 0, 0), [], [(0x01, XFER_BULK, 512, 0), (0x81, XFER_BULK, 512, 0),
                                  (0x82, XFER_INTERRUPT, 64, 4)]),
    ])
    return USB_SPEED_HIGH, usb_device_descriptor(0, 64, device.get("vendor_id", 0x1d6b),
                                                 device.get("product_id", 0x0104), 1), [config], {}


def kind_hid(device):
    """A full-speed keyboard: one boot interface with an interrupt IN endpoint."""
    hid = struct.pack("<BBHBBBH", 9, DESC_HID, 0x0111, 0, 1, DESC_HID_REPORT, len(HID_KEYBOARD_REPORT))
    config = usb_configuration(1, 0xA0, 50, [
        ((0, 0, 3, 1, 1), [hid], [(0x81, XFER_INTERRUPT, 8, 10)]),
    ])
    return USB_SPEED_FULL, usb_device_descriptor(0, 64, device.get("vendor_id", 0x1d6b),
                                                 device.get("product_id", 0x0104), 1), \
        [config], {0: HID_KEYBOARD_REPORT}


# ---- CDC-ACM serial device ------------------------------------------------
# A modem-class serial port: a communication interface (2/2/1) with the
# header, call management, ACM and union functional descriptors and an
# interrupt IN endpoint for serial state, and a data interface (10) whose
# bulk OUT 0x01 feeds bulk IN 0x81 (an echo). Its class requests keep the
# line coding and the control line state.

DESC_CS_INTERFACE = 0x24
CDC_SET_LINE_CODING, CDC_GET_LINE_CODING, CDC_SET_CONTROL_LINE_STATE = 0x20, 0x21, 0x22
CDC_DEFAULT_LINE_CODING = struct.pack("<IBBB", 9600, 0, 0, 8)   # 9600 baud, 1 stop bit, no parity, 8 bits


def kind_cdc_acm(device):
    functional = [
        struct.pack("<BBBH", 5, DESC_CS_INTERFACE, 0x00, 0x0110),   # header, CDC 1.10
        struct.pack("<BBBBB", 5, DESC_CS_INTERFACE, 0x01, 0x00, 1),  # call management: data interface 1
        struct.pack("<BBBB", 4, DESC_CS_INTERFACE, 0x02, 0x02),      # ACM: line coding and serial state
        struct.pack("<BBBBB", 5, DESC_CS_INTERFACE, 0x06, 0, 1),     # union: master 0, slave 1
    ]
    config = usb_configuration(1, 0x80, 100, [
        ((0, 0, 2, 2, 1), functional, [(0x83, XFER_INTERRUPT, 16, 9)]),
        ((1, 0, 10, 0, 0), [], [(0x01, XFER_BULK, 512, 0), (0x81, XFER_BULK, 512, 0)]),
    ])
    return USB_SPEED_HIGH, usb_device_descriptor(2, 64, device.get("vendor_id", 0x1d6b),
                                                 device.get("product_id", 0x0104), 1), [config], {}


def acm_interfaces(configs):
    """Numbers of the communication interfaces (class 2, subclass 2) of any configuration."""
    numbers = set()
    for config in configs:
        for descriptor in walk_descriptors(config):
            if descriptor[1] == DESC_INTERFACE and len(descriptor) >= 8 and tuple(descriptor[5:7]) == (2, 2):
                numbers.add(descriptor[2])
    return numbers


def acm_request(device, request, device_to_host, out_data):
    """The class requests of a communication interface; None stalls."""
    if request == CDC_SET_LINE_CODING and not device_to_host and len(out_data) >= 7:
        device.line_coding = bytes(out_data[:7])
        return b""
    if request == CDC_GET_LINE_CODING and device_to_host:
        return device.line_coding
    if request == CDC_SET_CONTROL_LINE_STATE and not device_to_host:
        return b""
    return None
# ---- end of the CDC-ACM serial device -------------------------------------


DEVICE_KINDS = {"bulk_loopback": kind_bulk_loopback, "hid": kind_hid, "cdc_acm": kind_cdc_acm}
DEVICE_ADDRESS_DEFAULT = 1


def emulated_descriptors(device):
    """(speed, device descriptor, [configuration sets], {interface: HID report})."""
    speed, descriptor, configs, reports = DEVICE_KINDS[device.get("kind", "bulk_loopback")](device)
    if "device_descriptor" in device:
        descriptor = hex_bytes(device["device_descriptor"])
        if len(descriptor) != 18:
            raise ScenarioError("device_descriptor must be 18 bytes")
    if "config_descriptors" in device:
        if not isinstance(device["config_descriptors"], list):
            raise ScenarioError("config_descriptors must be a list of hex texts")
        configs = [hex_bytes(text) for text in device["config_descriptors"]]
        reports = {}
    if sum(len(c) for c in configs) > CONFIG_DESCRIPTORS_SIZE:
        raise ScenarioError("the configuration descriptors exceed %d bytes" % CONFIG_DESCRIPTORS_SIZE)
    return int(device.get("speed", speed)), descriptor, configs, reports


def walk_descriptors(config):
    """The descriptors of one configuration set after its head, by bLength."""
    offset = 9
    while offset + 2 <= len(config):
        length = config[offset]
        if length < 2:
            return
        yield config[offset:offset + length]
        offset += length


def first_configuration_summary(configs):
    summary = {"num_configurations": len(configs)}
    if configs and len(configs[0]) >= 9:
        summary["num_interfaces"] = configs[0][4]
        for descriptor in walk_descriptors(configs[0]):
            if descriptor[1] == DESC_INTERFACE and len(descriptor) >= 8:
                summary.update(interface_class=descriptor[5], interface_subclass=descriptor[6],
                               interface_protocol=descriptor[7])
                break
    return summary


def usb_string(text):
    encoded = text.encode("utf-16-le")[:252]
    return bytes([2 + len(encoded), DESC_STRING]) + encoded


class EmulatedDevice:
    """The device end of one device on one connection.

    Bulk OUT endpoints fill one buffer that bulk IN endpoints drain; an IN
    request that finds the buffer empty waits for the next OUT. Interrupt IN
    requests wait for reports supplied by command. Answers are returned as
    (request id, result, data) for the connection to send.
    """

    def __init__(self, device):
        self.address = device_address(device)
        self.speed, self.device_descriptor, self.configs, self.reports_by_interface = \
            emulated_descriptors(device)
        serial = field_bytes("text", 128, device.get("serial", "")).decode("utf-8", "replace")
        self.strings = {
            1: field_bytes("text", 64, device.get("vendor", "Kx Vendor")).decode("utf-8", "replace"),
            2: field_bytes("text", 64, device.get("product", "Kx Product")).decode("utf-8", "replace"),
            3: serial or "KX%08X" % self.address,
        }
        self.acm_interfaces = acm_interfaces(self.configs)
        self.line_coding = CDC_DEFAULT_LINE_CODING
        # The server's host configured the device before lending it.
        self.select_configuration(self.configs[0][5] if self.configs and len(self.configs[0]) > 5 else 0)
        self.remote_wakeup = False
        self.buffer = bytearray()
        self.bulk_waiting = {}       # request id -> (endpoint, length), oldest first
        self.interrupt_waiting = {}
        self.silent_waiting = {}     # requests left unanswered on purpose
        self.reports = []
        self.bytes_out = 0
        self.bytes_in = 0

    # -- configuration ----------------------------------------------------

    def config_set(self, value):
        for config in self.configs:
            if len(config) > 5 and config[5] == value:
                return config
        return None

    def select_configuration(self, value):
        self.configuration = value
        self.endpoints = {}
        self.interfaces = set()
        self.alternates = {}
        self.halted = set()
        config = self.config_set(value)
        if config is None:
            return
        current = None
        for descriptor in walk_descriptors(config):
            if descriptor[1] == DESC_INTERFACE and len(descriptor) >= 4:
                current = (descriptor[2], descriptor[3])
                self.interfaces.add(current)
                self.alternates.setdefault(descriptor[2], 0)
            elif descriptor[1] == DESC_ENDPOINT and len(descriptor) >= 4 and current and current[1] == 0:
                self.endpoints[descriptor[2]] = descriptor[3] & 3

    # -- control requests -------------------------------------------------

    def control(self, setup, out_data):
        """(status, in data) for a request on endpoint 0."""
        request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
        kind = (request_type >> 5) & 3
        recipient = request_type & 0x1F
        device_to_host = bool(request_type & 0x80)
        result = None
        if kind == 0:
            result = self.standard_request(request, recipient, device_to_host, value, index)
        elif kind == 1 and recipient == 1 and (index & 0xFF) in self.reports_by_interface:
            result = self.hid_request(request, device_to_host)
        elif kind == 1 and recipient == 1 and (index & 0xFF) in self.acm_interfaces:
            result = acm_request(self, request, device_to_host, out_data)
        if result is None:
            return USB_STALL, b""
        return 0, result[:length] if device_to_host else b""

    def standard_request(self, request, recipient, device_to_host, value, index):
        if request == 6 and device_to_host:
            return self.descriptor(value >> 8, value & 0xFF, index, recipient)
        if request == 0 and device_to_host:
            if recipient == 0:
                config = self.config_set(self.configuration)
                self_powered = 1 if config and config[7] & 0x40 else 0
                return bytes([self_powered | (2 if self.remote_wakeup else 0), 0])
            if recipient == 1:
                return b"\0\0" if self.has_interface(index) else None
            if recipient == 2:
                if (index & 0x7F) == 0 or (index & 0xFF) in self.endpoints:
                    return bytes([1 if (index & 0xFF) in self.halted else 0, 0])
            return None
        if request in (1, 3) and not device_to_host:   # CLEAR_FEATURE, SET_FEATURE
            if recipient == 0 and value == 1:
                self.remote_wakeup = request == 3
                return b""
            if recipient == 2 and value == 0 and ((index & 0x7F) == 0 or (index & 0xFF) in self.endpoints):
                if (index & 0x7F) != 0:
                    if request == 3:
                        self.halted.add(index & 0xFF)
                    else:
                        self.halted.discard(index & 0xFF)
                return b""
            return None
        if request == 5 and not device_to_host and recipient == 0:   # SET_ADDRESS
            return b""
        if request == 8 and device_to_host and recipient == 0:
            return bytes([self.configuration])
        if request == 9 and not device_to_host and recipient == 0:
            if value != 0 and self.config_set(value & 0xFF) is None:
                return None
            self.select_configuration(value & 0xFF)
            return b""
        if request == 10 and device_to_host and recipient == 1:
            return bytes([self.alternates[index & 0xFF]]) if self.has_interface(index) else None
        if request == 11 and not device_to_host and recipient == 1:
            if ((index & 0xFF), value) not in self.interfaces:
                return None
            self.alternates[index & 0xFF] = value
            return b""
        return None

    def has_interface(self, index):
        return (index & 0xFF) in self.alternates

    def descriptor(self, kind, number, index, recipient):
        if recipient == 1:
            if kind == DESC_HID_REPORT:
                return self.reports_by_interface.get(index & 0xFF)
            return None
        if kind == DESC_DEVICE:
            return self.device_descriptor
        if kind == DESC_CONFIGURATION:
            return self.configs[number] if number < len(self.configs) else None
        if kind == DESC_STRING:
            if number == 0:
                return bytes([4, DESC_STRING, 0x09, 0x04])   # English (United States)
            text = self.strings.get(number)
            return usb_string(text) if text is not None else None
        if kind in (DESC_QUALIFIER, DESC_OTHER_SPEED) and self.speed == USB_SPEED_HIGH:
            if kind == DESC_QUALIFIER:
                d = self.device_descriptor
                return bytes([10, DESC_QUALIFIER]) + d[2:8] + bytes([d[17], 0])
            if number < len(self.configs):
                return self.configs[number][:1] + bytes([DESC_OTHER_SPEED]) + self.configs[number][2:]
        return None

    def hid_request(self, request, device_to_host):
        if device_to_host:
            return {1: bytes(HID_KEYBOARD_REPORT_SIZE), 2: b"\0", 3: b"\1"}.get(request)
        return b"" if request in (9, 10, 11) else None   # SET_REPORT, SET_IDLE, SET_PROTOCOL

    # -- bulk and interrupt -----------------------------------------------

    def transfer(self, request_id, endpoint, length, data):
        kind = self.endpoints.get(endpoint)
        if kind not in (XFER_BULK, XFER_INTERRUPT) or endpoint in self.halted:
            return [(request_id, USB_STALL, b"")]
        if not endpoint & 0x80:
            if kind == XFER_BULK:
                self.buffer += data
                self.bytes_out += len(data)
                return [(request_id, len(data), b"")] + self.serve_bulk()
            return [(request_id, len(data), b"")]
        if kind == XFER_BULK:
            self.bulk_waiting[request_id] = (endpoint, length)
            return self.serve_bulk()
        self.interrupt_waiting[request_id] = (endpoint, length)
        return self.serve_interrupt()

    def serve_bulk(self):
        answers = []
        while self.bulk_waiting:
            request_id, (_endpoint, length) = next(iter(self.bulk_waiting.items()))
            count = min(length, len(self.buffer))
            if length and not count:
                break
            del self.bulk_waiting[request_id]
            with memoryview(self.buffer) as view:
                chunk = bytes(view[:count])
            del self.buffer[:count]
            self.bytes_in += count
            answers.append((request_id, count, chunk))
        return answers

    def add_report(self, report):
        if len(self.reports) >= MAX_QUEUED_REPORTS:
            raise CommandError("%d reports are waiting already" % len(self.reports))
        self.reports.append(bytes(report))
        return self.serve_interrupt()

    def serve_interrupt(self):
        answers = []
        while self.interrupt_waiting and self.reports:
            request_id, (_endpoint, length) = next(iter(self.interrupt_waiting.items()))
            del self.interrupt_waiting[request_id]
            report = self.reports.pop(0)[:length]
            answers.append((request_id, len(report), report))
        return answers

    def hold(self, request_id, endpoint):
        self.silent_waiting[request_id] = endpoint

    def cancel(self, request_id):
        """Forgets a waiting request; whether one was waiting."""
        found = False
        for waiting in (self.bulk_waiting, self.interrupt_waiting, self.silent_waiting):
            found = waiting.pop(request_id, None) is not None or found
        return found

    def clear_halt(self, endpoint):
        self.halted.discard(endpoint & 0xFF)

    def waiting_count(self):
        return len(self.bulk_waiting) + len(self.interrupt_waiting) + len(self.silent_waiting)

    def status(self):
        return "configuration=%d buffered=%d out=%d in=%d waiting=%d reports=%d halted=%s" % (
            self.configuration, len(self.buffer), self.bytes_out, self.bytes_in, self.waiting_count(),
            len(self.reports), ",".join("0x%02x" % e for e in sorted(self.halted)) or "-")


def build_bind_answer(address, status, emulated=None, speed=None, device_name="", payload_length=None):
    """MSG_BIND_ACK: status, then for a bind the device as the client's driver reads it.

    A refusal carries the status alone unless a length asks for more;
    payload_length cuts or zero-extends the answer like any other record.
    """
    name = device_name.encode("utf-8")
    full = BIND_PAYLOAD_FIXED + len(name) + 1
    if payload_length is None:
        payload_length = "full" if status == 1 else 4
    length = resolve_length(payload_length, full)
    payload = bytearray(max(full, length))
    struct.pack_into("<i", payload, 0, status)
    if emulated is not None:
        payload[4] = (emulated.speed if speed is None else int(speed)) & 0xFF
        payload[5:23] = emulated.device_descriptor
        offset = 23
        for config in emulated.configs:
            payload[offset:offset + len(config)] = config
            offset += len(config)
    payload[BIND_PAYLOAD_FIXED:BIND_PAYLOAD_FIXED + len(name)] = name
    del payload[length:]
    return build_message(MSG_BIND_ACK, payload, address=address)


def data_message(msg_type, address, request_id, fixed, data=b""):
    """A data-path answer built in one buffer: header, fixed part, data."""
    size = HEADER_SIZE + len(fixed) + len(data)
    message = bytearray(size)
    message[0] = msg_type
    struct.pack_into("<I", message, 5, request_id & 0xFFFFFFFF)
    struct.pack_into("<II", message, 25, address & 0xFFFFFFFF, size - HEADER_SIZE)
    message[HEADER_SIZE:HEADER_SIZE + len(fixed)] = fixed
    message[HEADER_SIZE + len(fixed):] = data
    return message


# ---------------------------------------------------------------------------
# LZ4 block format through the system library

class Lz4:
    def __init__(self):
        lib = ctypes.CDLL("liblz4.so.1")
        lib.LZ4_compress_default.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.LZ4_compress_default.restype = ctypes.c_int
        lib.LZ4_decompress_safe.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.LZ4_decompress_safe.restype = ctypes.c_int
        lib.LZ4_compressBound.argtypes = [ctypes.c_int]
        lib.LZ4_compressBound.restype = ctypes.c_int
        self.lib = lib

    def compress(self, data, capacity=None):
        """The LZ4 block, or None when it does not fit in capacity bytes."""
        if capacity is None:
            capacity = self.lib.LZ4_compressBound(len(data))
        out = ctypes.create_string_buffer(max(capacity, 1))
        size = self.lib.LZ4_compress_default(bytes(data), out, len(data), capacity)
        return out.raw[:size] if size > 0 else None

    def decompress(self, block, size):
        """(decoder result, decoded bytes); the result is negative on a damaged block."""
        out = ctypes.create_string_buffer(max(size, 1))
        result = self.lib.LZ4_decompress_safe(bytes(block), out, len(block), size)
        return result, (out.raw[:result] if result > 0 else b"")


LZ4 = Lz4()


def encode_frame_parts(message, limit, mode):
    """(frame header, body, compressed) for a message, as the sending rules describe.

    auto: raw up to the limit (compared unsigned, so a negative limit never
    compresses); above it an LZ4 block when that fits in the message's own
    length, else raw. raw and lz4 force the body's form. A raw body is the
    message object itself, not a copy.
    """
    length = len(message)
    block = None
    if mode == "lz4":
        block = LZ4.compress(message)
    elif mode == "auto" and length > (int(limit) & 0xFFFFFFFF):
        block = LZ4.compress(message, length)
    if block is not None:
        return struct.pack("<II", len(block), length), block, True
    return struct.pack("<II", 0, length), message, False


def encode_frame(message, limit, mode):
    """(frame bytes, compressed) for a message."""
    header, body, compressed = encode_frame_parts(message, limit, mode)
    return header + bytes(body), compressed


# ---------------------------------------------------------------------------

class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="ascii")

    def write(self, record):
        record.setdefault("time", time.time())
        self.file.write(json.dumps(record, separators=(",", ":")) + "\n")
        self.file.flush()

    def event(self, name, **fields):
        self.write(dict(event=name, **fields))


class Connection:
    """One client connection: frame reading, the server's answers, misbehaviour."""

    # What the server does with each received message type; every frame is
    # recorded before its handler runs, types without a handler only that.
    RECEIVE_HANDLERS = {
        MSG_LOGIN: "on_login",
        MSG_PROTOCOL_READY: "on_protocol_ready",
        MSG_PING: "on_ping",
        MSG_SERVER_PING_REPLY: "on_server_ping_reply",
        MSG_USE_DEVICE: "on_use_device",
        MSG_USE_DEVICE_WITH_PASSWORD: "on_use_device_with_password",
        MSG_STOP_USING_DEVICE: "on_stop_using_device",
        MSG_CONTROL_TRANSFER: "on_control_transfer",
        MSG_BULK_INT_TRANSFER: "on_bulk_int_transfer",
        MSG_CLEAR_HALT: "on_clear_halt",
        MSG_UNLINK_REQUEST: "on_unlink_request",
        MSG_ISO_TRANSFER: "on_iso_transfer",
        MSG_ISO_TRANSFER_V2: "on_iso_transfer",
        MSG_LIST_REVERSE_CLIENTS: "on_list_reverse_clients",
    }
    # Frames whose data is counted instead of recorded when record_bulk_data
    # is off: type -> bytes of header and fixed part kept in the record.
    BULK_HEADS = {MSG_BULK_INT_TRANSFER: HEADER_SIZE + 13, MSG_BULK_INT_TRANSFER_ACK: HEADER_SIZE + 4,
                  MSG_ISO_TRANSFER: HEADER_SIZE + 17, MSG_ISO_TRANSFER_V2: HEADER_SIZE + 17,
                  MSG_ISO_TRANSFER_ACK: HEADER_SIZE + 12}

    def __init__(self, server, number, sock, scenario):
        self.server = server
        self.number = number
        self.sock = sock
        self.scenario = scenario
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.holding = False  # answers wait for the end of the read that asked for them
        self.open = True
        self.write_closed = False      # FIN sent
        self.close_when_flushed = None  # "close" or "shutdown" pending
        self.close_deadline = None
        self.silent = bool(scenario.get("silent"))
        self.stalled = bool(scenario.get("stall"))
        self.compression = scenario.get("compression", "auto")
        self.compression_limit = scenario.get("compression_limit", DEFAULT_COMPRESSION_LIMIT)
        self.server_ping_interval = 0.0
        self.server_ping_generation = 0  # a new interval retires the old timer chain
        self.devices_announced = False
        self.flood = None  # Flood while one runs
        self.last_flood = None
        try:
            self.peer_host = sock.getpeername()[0]
        except OSError:
            self.peer_host = ""
        # Who the client said it is, and the connection identifier this server
        # gave it: a device record repeating that identifier is in use by it.
        self.login_client_id = b""
        self.login_hostname = b""
        self.ack_uuid = login_ack_uuid(build_login_ack(scenario.get("login_ack", {})))
        self.owners = {}      # device address -> "ours" | "other" | "free"
        self.emulated = {}    # device address -> EmulatedDevice
        self.status_counts = {}  # (key, address) -> requests answered so far

    # -- sending ----------------------------------------------------------

    def send_message(self, message, mode=None):
        header, body, compressed = encode_frame_parts(message, self.compression_limit,
                                                      mode or self.compression)
        msg_type = message[0] if message else None
        note = {"conn": self.number, "type": msg_type, "compressed": compressed, "length": len(message)}
        head = self.bulk_head(msg_type)
        if head is not None and self.unrecorded_bulk():
            note = None
        elif head is not None:
            note.update(message_head=bytes(message[:head]).hex(), data_omitted=True)
        elif len(header) + len(body) <= SENT_RECORD_LIMIT:
            note.update(frame=header.hex() + bytes(body).hex(), message=bytes(message).hex())
        if note is not None:
            self.server.recorder.event("sent", **note)
        if not self.open or self.write_closed:
            raise CommandError("connection %d cannot send" % self.number)
        self.outbuf += header
        self.outbuf += body
        if not self.holding:
            self.flush()
        return compressed

    # -- bulk frames left unrecorded (record_bulk_frames) ------------------
    # The throughput comparison: the direct USB/IP path writes no record per
    # bulk command, so the message path may write none either.

    def unrecorded_bulk(self):
        return not self.scenario.get("record_bulk_frames", True)

    def bulk_head(self, msg_type):
        """How much of a message of this type a record keeps, or None for all of it."""
        if self.scenario.get("record_bulk_data", True):
            return None
        return self.BULK_HEADS.get(msg_type)

    def send_raw(self, data, record=True):
        if not self.open or self.write_closed:
            raise CommandError("connection %d cannot send" % self.number)
        if record:
            self.server.recorder.event("sent_raw", conn=self.number, bytes=bytes(data).hex())
        self.outbuf += data
        self.flush()

    def flush(self):
        """Writes what the socket takes now; the rest waits for writability."""
        self.feed_flood()
        while self.outbuf and self.open:
            try:
                sent = self.sock.send(self.outbuf)
            except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                break
            except OSError as exc:
                self.close("error", detail=str(exc))
                return
            del self.outbuf[:sent]
            self.feed_flood()
        if self.open and not self.outbuf and self.close_when_flushed:
            self.finish_pending_close()
        self.server.update_interest(self)

    def start_flood(self, flood):
        if not self.open or self.write_closed:
            raise CommandError("connection %d cannot send" % self.number)
        self.flood = flood
        self.server.recorder.event("flood", conn=self.number, kind=flood.kind, count=flood.count)
        self.flush()

    def feed_flood(self):
        """Tops the output up with flood frames, a little ahead of the socket."""
        flood = self.flood
        if flood is None or not self.open or self.write_closed:
            return
        while flood.left and len(self.outbuf) < FLOOD_AHEAD_BYTES:
            self.outbuf += flood.next_frame(self)
        if not flood.left:
            self.end_flood("done")

    def end_flood(self, reason):
        flood, self.flood = self.flood, None
        if flood is not None:
            self.last_flood = flood
            if reason == "stopped":
                flood.count = flood.made
            self.server.recorder.event("flood_done", conn=self.number, kind=flood.kind, made=flood.made,
                                       reason=reason)

    def flood_status(self):
        flood = self.flood or self.last_flood
        made = flood.made if flood else 0
        left = flood.left if flood else 0
        return "made=%d left=%d pending=%d" % (made, left, len(self.outbuf))

    # -- receiving --------------------------------------------------------

    def on_readable(self):
        # A TLS socket may hold decrypted bytes the selector cannot see.
        for _ in range(MAX_FRAMES_PER_READ):
            try:
                data = self.sock.recv(READ_CHUNK)
            except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
            except OSError as exc:
                self.close("error", detail=str(exc))
                return
            if not data:
                self.close("command" if self.write_closed else "peer")
                return
            self.inbuf += data
            # The answers to everything one read brought go out in one write,
            # as on the USB/IP port.
            self.holding = True
            try:
                self.parse_frames()
            finally:
                self.holding = False
            if self.outbuf:
                self.flush()
            if not self.open or self.stalled or not isinstance(self.sock, ssl.SSLSocket) or not self.sock.pending():
                return

    def parse_frames(self):
        for _ in range(MAX_FRAMES_PER_READ):
            if len(self.inbuf) < FRAME_HEADER_SIZE:
                return
            compressed_size, uncompressed_size = struct.unpack_from("<II", self.inbuf, 0)
            if compressed_size > MAX_FRAME_SIZE or uncompressed_size > MAX_FRAME_SIZE:
                # The body length cannot be trusted, so the stream is lost.
                self.protocol_error("oversize frame header", header=bytes(self.inbuf[:8]).hex())
                self.flush()  # what earlier frames of this read were answered
                self.close("protocol")
                return
            body_size = compressed_size or uncompressed_size
            if len(self.inbuf) < FRAME_HEADER_SIZE + body_size:
                return
            with memoryview(self.inbuf) as view:
                header = bytes(view[:FRAME_HEADER_SIZE])
                body = bytes(view[FRAME_HEADER_SIZE:FRAME_HEADER_SIZE + body_size])
            del self.inbuf[:FRAME_HEADER_SIZE + body_size]
            self.on_frame(header, body, compressed_size, uncompressed_size)
            if not self.open:
                return

    def on_frame(self, header, body, compressed_size, uncompressed_size):
        problem = None
        if compressed_size:
            result, message = LZ4.decompress(body, uncompressed_size)
            if result < 0:
                problem = "decompression error %d" % result
            elif result != uncompressed_size:
                problem = "decoded %d bytes, frame announced %d" % (result, uncompressed_size)
        else:
            message = body
        msg_type = message[0] if message else None
        head = self.bulk_head(msg_type) if problem is None else None
        if head is not None and self.unrecorded_bulk():
            pass
        elif head is None:
            self.server.recorder.write({
                "conn": self.number, "frame": header.hex() + body.hex(), "compressed": bool(compressed_size),
                "message": message.hex(), "type": msg_type, "time": time.time(),
            })
        else:
            # Megabytes of transfer data are counted, not written out.
            self.server.recorder.write({
                "conn": self.number, "compressed": bool(compressed_size), "message": message[:head].hex(),
                "length": len(message), "data_omitted": True, "type": msg_type, "time": time.time(),
            })
        if problem is None:
            if len(message) < HEADER_SIZE:
                problem = "message of %d bytes is shorter than its header" % len(message)
            else:
                payload_length = struct.unpack_from("<I", message, 29)[0]
                if HEADER_SIZE + payload_length != len(message):
                    problem = "payloadLength %d does not match a message of %d bytes" % (
                        payload_length, len(message))
        if problem is not None:
            self.protocol_error(problem, type=msg_type)
            return
        handler = self.RECEIVE_HANDLERS.get(msg_type)
        if handler:
            getattr(self, handler)(message)

    def protocol_error(self, detail, **fields):
        self.server.recorder.event("protocol_error", conn=self.number, detail=detail, **fields)

    # -- message kinds ----------------------------------------------------

    def may_answer(self):
        """Whether the server's own answers and periodic messages go out."""
        return self.open and not self.silent and not self.write_closed

    def on_login(self, message):
        self.login_client_id = bytes(message[33:97]).split(b"\0", 1)[0]
        self.login_hostname = bytes(message[97:161]).split(b"\0", 1)[0]
        if not self.may_answer():
            return
        ack = self.scenario.get("login_ack", {})
        count = int(ack.get("count", 1))
        delay = float(ack.get("delay", 0.0))
        for _ in range(count):
            if delay > 0:
                self.server.schedule(delay, self, self.login_ack_due)
            else:
                # Answered at once, so it leaves ahead of answers to anything
                # the client sent behind the login.
                self.login_ack_due()

    def login_ack_due(self):
        if not self.may_answer():
            return
        self.send_login_ack()
        if self.scenario.get("announce_devices") == "after_login":
            self.announce_devices_once()
        interval = float(self.scenario.get("server_ping_interval", 0.0))
        if interval > 0 and self.server_ping_interval == 0:
            self.set_server_ping_interval(interval)

    def send_login_ack(self, overrides=None):
        ack = self.scenario.get("login_ack", {})
        if overrides:
            ack = deep_merge(ack, overrides)
        message = build_login_ack(ack)
        self.ack_uuid = login_ack_uuid(message)
        return self.send_message(message)

    def on_protocol_ready(self, _message):
        if self.may_answer() and self.scenario.get("announce_devices") == "after_ready":
            self.announce_devices_once()

    def announce_devices_once(self):
        if not self.devices_announced:
            self.devices_announced = True
            self.send_devices()

    def send_devices(self):
        for device in self.scenario.get("devices", []):
            self.send_device(device)

    def send_device(self, device):
        return self.send_message(build_device_info(device))

    def on_ping(self, _message):
        if self.may_answer() and self.scenario.get("answer_ping", True):
            self.send_message(build_message(MSG_PING_REPLY))

    def on_list_reverse_clients(self, _message):
        text = self.scenario.get("reverse_clients")
        if self.may_answer() and text is not None:
            self.send_message(build_message(MSG_LIST_REVERSE_CLIENTS_ACK, text.encode("utf-8") + b"\0"))

    def on_server_ping_reply(self, message):
        # Recorded like every frame; the note makes the carried time easy to find.
        if len(message) >= HEADER_SIZE + 4:
            self.server.recorder.event("server_ping_reply", conn=self.number,
                                       client_time=struct.unpack_from("<I", message, 33)[0])

    def send_server_ping(self):
        return self.send_message(build_message(MSG_SERVER_PING))

    def set_server_ping_interval(self, seconds):
        self.server_ping_interval = seconds
        self.server_ping_generation += 1
        if seconds > 0:
            generation = self.server_ping_generation
            self.server.schedule(seconds, self, lambda: self.periodic_server_ping(generation))

    def periodic_server_ping(self, generation):
        if generation != self.server_ping_generation or self.server_ping_interval <= 0:
            return
        if self.may_answer():
            self.send_server_ping()
        if self.open:
            self.server.schedule(self.server_ping_interval, self,
                                 lambda: self.periodic_server_ping(generation))

    # -- device use -------------------------------------------------------

    def served_device(self, address):
        """The scenario's record of a device this connection serves, or None.

        Only devices of the scenario's list are used and emulated; requests
        about any other address are recorded and left unanswered.
        """
        for device in self.scenario.get("devices", []):
            if device_address(device) == address:
                return device
        return None

    def emulation(self, address, device=None, fresh=False):
        if fresh or address not in self.emulated:
            self.emulated[address] = EmulatedDevice(device or self.served_device(address) or {"address": address})
        return self.emulated[address]

    def owner(self, address, device):
        """Who has the device: "ours" (this connection), "other" or "free"."""
        if address not in self.owners:
            owner = "free"
            if device is not None and int(device.get("state", 1)) & 2:
                bound = encode_field("bytes", 16, device.get("bound_uuid", ""))
                owner = "ours" if bound == self.ack_uuid else "other"
            self.owners[address] = owner
        return self.owners[address]

    def next_status(self, key, address, device, default):
        if key not in device:
            return default
        values = status_sequence(device[key])
        count = self.status_counts.get((key, address), 0)
        self.status_counts[(key, address)] = count + 1
        return values[min(count, len(values) - 1)]

    def unserved(self, message, reason):
        self.server.recorder.event("unanswered", conn=self.number, type=message[0],
                                   address=header_address(message), reason=reason)

    def on_use_device(self, message):
        self.use_device(message)

    def on_use_device_with_password(self, message):
        digest = bytes(message[HEADER_SIZE:HEADER_SIZE + 32]).decode("ascii", "replace")
        self.use_device(message, digest, bytes(message[HEADER_SIZE + 32:]))

    def use_device(self, message, digest=None, prefix=b""):
        address = header_address(message)
        device = self.served_device(address)
        if device is None:
            self.unserved(message, "no such device")
            return
        password = device.get("password")
        accepted = None
        if digest is not None:
            accepted = password is None or digest == hashlib.md5(password.encode("utf-8")).hexdigest()
            self.server.recorder.event("password", conn=self.number, address=address, digest=digest,
                                       prefix=prefix.hex(), accepted=accepted)
        if not self.may_answer():
            return
        if password is not None and digest is None:
            status = -7
        elif accepted is False:
            status = -8
        else:
            taken = self.owner(address, device) == "other"
            status = self.next_status("use_status", address, device, -9 if taken else 1)
        self.send_bind_answer(address, device, status)

    def send_bind_answer(self, address, device, status, speed=None, device_name=None, payload_length=None,
                         device_info=True):
        """The bind answer; a bind also makes the device this connection's and announces it so."""
        emulated = self.emulation(address, device, fresh=status == 1)
        if device_name is None:
            device_name = device.get("device_name", emulated.strings[2])
        if payload_length is None:
            payload_length = device.get("bind_answer_length")
        message = build_bind_answer(address, status, emulated, speed, device_name, payload_length)
        self.server.recorder.event("bind", conn=self.number, address=address, status=status,
                                   payload_length=len(message) - HEADER_SIZE)
        self.send_message(message)
        if status == 1:
            self.owners[address] = "ours"
            if device_info:
                self.send_device(self.in_use_record(device, ours=True))

    def on_stop_using_device(self, message):
        address = header_address(message)
        device = self.served_device(address)
        if device is None:
            self.unserved(message, "no such device")
            return
        if not self.may_answer():
            return
        status = self.next_status("unbind_status", address, device, 0)
        self.server.recorder.event("unbind", conn=self.number, address=address, status=status)
        self.send_message(build_message(MSG_UNBIND_ACK, struct.pack("<i", status), address=address))
        # A device someone else has stays theirs; a refused unbind keeps it here.
        if status >= 0 and self.owner(address, device) != "other":
            self.give_back(address, device)

    def kick(self, address):
        """Someone else takes the device: an unasked unbind answer, then the record."""
        device = self.served_device(address) or {"address": address}
        self.owners[address] = "other"
        self.emulated.pop(address, None)
        self.server.recorder.event("unbind", conn=self.number, address=address, status=2)
        self.send_message(build_message(MSG_UNBIND_ACK, struct.pack("<i", 2), address=address))
        self.send_device(self.in_use_record(device, ours=False))

    def give_back(self, address, device=None):
        device = device or self.served_device(address) or {"address": address}
        self.owners[address] = "free"
        # Requests still waiting die with the binding.
        self.emulated.pop(address, None)
        self.send_device(self.free_record(device))

    def in_use_record(self, device, ours):
        record = dict(device, state=int(device.get("state", 1)) | 3,
                      bound_time=time.strftime("%Y-%m-%d %H:%M:%S"))
        if ours:
            record.update(bound_uuid={"hex": self.ack_uuid.hex()},
                          client_id={"hex": self.login_client_id.hex()},
                          bound_hostname={"hex": self.login_hostname.hex()}, bound_ip="", bound_ip6="")
            host = self.peer_host.split("%", 1)[0]
            if host.startswith("::ffff:") and "." in host:
                host = host[7:]
            record["bound_ip6" if ":" in host else "bound_ip"] = host
        else:
            other = OTHER_CLIENT_UUID if OTHER_CLIENT_UUID != self.ack_uuid else bytes(reversed(OTHER_CLIENT_UUID))
            record.update(bound_uuid={"hex": other.hex()}, client_id=OTHER_CLIENT_ID,
                          bound_hostname=OTHER_CLIENT_HOST, bound_ip=OTHER_CLIENT_IP, bound_ip6="")
        return record

    @staticmethod
    def free_record(device):
        return dict(device, state=(int(device.get("state", 1)) & ~2) | 1, bound_uuid="", bound_ip="",
                    client_id="", bound_ip6="", bound_hostname="", bound_time="")

    # -- data path --------------------------------------------------------

    def transfer_target(self, message, fixed):
        """The emulated device a data-path request goes to, or None when it gets no answer."""
        if len(message) < HEADER_SIZE + fixed:
            self.protocol_error("payload shorter than its %d fixed bytes" % fixed, type=message[0])
            return None
        device = self.served_device(header_address(message))
        if device is None:
            self.unserved(message, "no such device")
            return None
        if not self.may_answer():
            return None
        return device, self.emulation(header_address(message), device)

    def silent_endpoint(self, device, emulated, request_id, endpoint):
        if endpoint in endpoint_set(device.get("silent_endpoints", [])):
            emulated.hold(request_id, endpoint)
            return True
        return False

    def on_control_transfer(self, message):
        target = self.transfer_target(message, 16)
        if target is None:
            return
        device, emulated = target
        request_id = struct.unpack_from("<I", message, 5)[0]
        if self.silent_endpoint(device, emulated, request_id, 0):
            return
        setup = bytes(message[41:49])
        out_data = memoryview(message)[49:]
        status, data = emulated.control(setup, out_data)
        actual = len(data) if setup[0] & 0x80 else (len(out_data) if status == 0 else 0)
        self.send_message(data_message(MSG_CONTROL_TRANSFER_ACK, emulated.address, request_id,
                                       setup + struct.pack("<iI", status, actual), data))

    def on_bulk_int_transfer(self, message):
        target = self.transfer_target(message, 13)
        if target is None:
            return
        device, emulated = target
        request_id = struct.unpack_from("<I", message, 5)[0]
        endpoint = struct.unpack_from("<I", message, 33)[0] & 0xFF
        length = struct.unpack_from("<I", message, 42)[0]
        data = memoryview(message)[46:]
        if self.silent_endpoint(device, emulated, request_id, endpoint):
            return
        self.send_transfer_answers(emulated, emulated.transfer(request_id, endpoint, length, data))

    def send_transfer_answers(self, emulated, answers):
        for request_id, result, data in answers:
            self.send_message(data_message(MSG_BULK_INT_TRANSFER_ACK, emulated.address, request_id,
                                           struct.pack("<i", result), data))

    def on_clear_halt(self, message):
        target = self.transfer_target(message, 4)
        if target is None:
            return
        _device, emulated = target
        emulated.clear_halt(struct.unpack_from("<I", message, 33)[0])
        self.send_message(data_message(MSG_CLEAR_HALT_ACK, emulated.address,
                                       struct.unpack_from("<I", message, 5)[0], struct.pack("<i", 0)))

    def on_unlink_request(self, message):
        if len(message) < HEADER_SIZE + 4:
            self.protocol_error("payload shorter than its 4 fixed bytes", type=message[0])
            return
        address = header_address(message)
        if self.served_device(address) is None:
            self.unserved(message, "no such device")
            return
        request_id = struct.unpack_from("<I", message, 5)[0]
        emulated = self.emulated.get(address)
        found = emulated.cancel(request_id) if emulated is not None else False
        self.server.recorder.event("unlink", conn=self.number, address=address, request_id=request_id,
                                   endpoint=struct.unpack_from("<I", message, 33)[0], found=found)
        if self.may_answer():
            self.send_message(data_message(MSG_UNLINK_ACK, address, request_id,
                                           struct.pack("<i", 0 if found else UNLINK_NOT_FOUND)))

    def on_iso_transfer(self, message):
        target = self.transfer_target(message, 17)
        if target is None:
            return
        device, emulated = target
        request_id = struct.unpack_from("<I", message, 5)[0]
        endpoint, _flags, transfer_length, start_frame, count = struct.unpack_from("<IBIII", message, 33)
        if len(message) < HEADER_SIZE + 17 + 12 * count:
            self.protocol_error("%d packet entries do not fit" % count, type=message[0])
            return
        if self.silent_endpoint(device, emulated, request_id, endpoint & 0xFF):
            return
        # Any endpoint takes isochronous OUT packets whole and fills IN
        # packets with their packet number, up to the transfer length.
        entries = bytearray()
        data = bytearray()
        left = transfer_length
        for index in range(count):
            length = struct.unpack_from("<I", message, HEADER_SIZE + 17 + 12 * index)[0]
            actual = min(length, left)
            left -= actual
            entries += struct.pack("<IIi", length, actual, 0)
            if endpoint & 0x80:
                data += bytes([index & 0xFF]) * actual
        self.send_message(data_message(MSG_ISO_TRANSFER_ACK, emulated.address, request_id,
                                       struct.pack("<iII", 0, 0, start_frame) + bytes(entries), data))

    # -- closing ----------------------------------------------------------

    def request_close(self, how):
        """close or shutdown once the queued bytes are out (bounded)."""
        self.end_flood("close")
        self.close_when_flushed = how
        self.close_deadline = time.monotonic() + FLUSH_TIMEOUT_SECONDS
        self.flush()

    def finish_pending_close(self):
        how, self.close_when_flushed = self.close_when_flushed, None
        if not self.write_closed:
            try:
                # On the socket itself: a TLS wrapper would drop its session.
                socket.socket.shutdown(self.sock, socket.SHUT_WR)
            except OSError:
                pass
            self.write_closed = True
        if how == "close":
            # Whatever the client still sends is read and recorded for a moment,
            # so that the close leaves as a FIN and not as a reset.
            self.server.schedule(CLOSE_GRACE_SECONDS, self, lambda: self.close("command"))

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close("reset")

    def close(self, reason, **fields):
        if not self.open:
            return
        self.open = False
        self.end_flood("closed")
        self.server.forget(self)
        try:
            self.sock.close()
        except OSError:
            pass
        self.server.recorder.event("close", conn=self.number, reason=reason, **fields)


class CommandError(Exception):
    pass


def header_address(message):
    return struct.unpack_from("<I", message, 25)[0]


def login_ack_uuid(message):
    """The connection identifier a login acknowledgement carries."""
    return bytes(message[201:217]).ljust(16, b"\0")


# The client that takes a device away on "kick".
OTHER_CLIENT_UUID = bytes.fromhex("0e0e0e0e1111222233334444deadbeef")
OTHER_CLIENT_ID = "someone else (other)"
OTHER_CLIENT_HOST = "other-host"
OTHER_CLIENT_IP = "127.0.0.2"
UNLINK_NOT_FOUND = -2   # -ENOENT: nothing was waiting under that request id


# ---------------------------------------------------------------------------
# The same device emulation served through the kernel's USB/IP wire form, for
# a vhci_hcd port whose socket connects here directly: the reference path
# that the client's bridge is measured against.

USBIP_HEADER_SIZE = 48
USBIP_CMD_SUBMIT, USBIP_CMD_UNLINK, USBIP_RET_SUBMIT, USBIP_RET_UNLINK = 1, 2, 3, 4
USBIP_DIR_IN = 1
USBIP_NOT_ISO = 0xFFFFFFFF          # number_of_packets of a transfer that is not isochronous
USBIP_ISO_DESCRIPTOR_SIZE = 16
USBIP_MAX_TRANSFER = 64 << 20       # larger than any URB; beyond it the stream is not trusted
USBIP_MAX_PACKETS = 1024
UNLINK_CANCELLED = -104             # -ECONNRESET: the request was waiting and is dropped
RET_SUBMIT_HEAD = struct.Struct(">5IiIIII8x")
RET_UNLINK_HEAD = struct.Struct(">5Ii24x")


class UsbIpConnection:
    """One vhci_hcd port's socket, served with no client in between.

    CMD_SUBMIT and CMD_UNLINK go to an EmulatedDevice made fresh for the
    connection from the scenario's device record, so that the device behaves
    exactly as it does behind the message protocol. All numbers are big
    endian; OUT data follows CMD_SUBMIT, IN data follows RET_SUBMIT. A
    request that was still waiting when it is unlinked gets RET_UNLINK with
    -ECONNRESET and never a RET_SUBMIT; one answered already gets status 0.
    The answers to everything one read brought go out in one write.
    """

    def __init__(self, server, number, sock, device):
        self.server = server
        self.number = number
        self.sock = sock
        self.emulated = EmulatedDevice(device)
        self.silent_endpoints = endpoint_set(device.get("silent_endpoints", []))
        self.record_all = bool(server.base_scenario.get("record_bulk_data", True))
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.open = True
        self.stalled = False   # read by Server.update_interest
        self.submits = 0

    def on_readable(self):
        try:
            data = self.sock.recv(READ_CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            self.close("error", detail=str(exc))
            return
        if not data:
            self.close("peer")
            return
        self.inbuf += data
        self.parse()
        if self.open:
            self.flush()

    def parse(self):
        inbuf = self.inbuf
        offset = 0
        with memoryview(inbuf) as view:
            for _ in range(MAX_FRAMES_PER_READ):
                if not self.open or len(inbuf) - offset < USBIP_HEADER_SIZE:
                    break
                command, seqnum, _devid, direction, ep = struct.unpack_from(">5I", inbuf, offset)
                if command == USBIP_CMD_SUBMIT:
                    used = self.submit(view, offset, seqnum, direction, ep)
                elif command == USBIP_CMD_UNLINK:
                    used = self.unlink(offset, seqnum)
                else:
                    self.protocol_error("unknown command %#x" % command, head=bytes(view[offset:offset + 48]).hex())
                    used = 0
                if not used:
                    break
                offset += used
        if self.open:
            del inbuf[:offset]

    def submit(self, view, offset, seqnum, direction, ep):
        """Bytes the command took, 0 while it is incomplete (or refused)."""
        inbuf = self.inbuf
        length, _start_frame, packets = struct.unpack_from(">3I", inbuf, offset + 24)
        out_length = length if direction != USBIP_DIR_IN else 0
        isochronous = packets not in (0, USBIP_NOT_ISO)
        count = packets if isochronous else 0
        if out_length > USBIP_MAX_TRANSFER or count > USBIP_MAX_PACKETS:
            self.protocol_error("CMD_SUBMIT of %d bytes, %d packets" % (length, packets),
                                head=bytes(view[offset:offset + 48]).hex())
            return 0
        data_start = offset + USBIP_HEADER_SIZE
        size = USBIP_HEADER_SIZE + out_length + count * USBIP_ISO_DESCRIPTOR_SIZE
        if len(inbuf) - offset < size:
            return 0
        self.submits += 1
        endpoint = (ep & 0x7F) | (0x80 if direction == USBIP_DIR_IN and ep else 0)
        if self.record_all or ep == 0:
            self.server.recorder.event("usbip_submit", usbip=self.number, head=bytes(view[offset:offset + 48]).hex(),
                                       length=out_length)
        if endpoint in self.silent_endpoints:
            self.emulated.hold(seqnum, endpoint)
        elif isochronous:
            # The device has no isochronous endpoint: every packet stalls.
            entries = bytearray(view[data_start + out_length:offset + size])
            for index in range(count):
                struct.pack_into(">Ii", entries, index * USBIP_ISO_DESCRIPTOR_SIZE + 8, 0, USB_STALL)
            self.outbuf += RET_SUBMIT_HEAD.pack(USBIP_RET_SUBMIT, seqnum, 0, 0, 0, USB_STALL, 0, 0, count, count)
            self.outbuf += entries
        elif ep == 0:
            setup = bytes(view[offset + 40:offset + 48])
            with view[data_start:data_start + out_length] as out_data:
                status, data = self.emulated.control(setup, out_data)
            device_to_host = bool(setup[0] & 0x80)
            actual = len(data) if device_to_host else (out_length if status == 0 else 0)
            self.reply(seqnum, status, actual, data if device_to_host else b"")
        else:
            with view[data_start:data_start + out_length] as out_data:
                answers = self.emulated.transfer(seqnum, endpoint, length, out_data)
            for request_id, result, data in answers:
                self.reply(request_id, min(result, 0), max(result, 0), data)
        return size

    def unlink(self, offset, seqnum):
        target = struct.unpack_from(">I", self.inbuf, offset + 20)[0]
        found = self.emulated.cancel(target)
        self.server.recorder.event("usbip_unlink", usbip=self.number, seqnum=seqnum, unlink_seqnum=target,
                                   found=found)
        self.outbuf += RET_UNLINK_HEAD.pack(USBIP_RET_UNLINK, seqnum, 0, 0, 0, UNLINK_CANCELLED if found else 0)
        return USBIP_HEADER_SIZE

    def reply(self, seqnum, status, actual, data):
        self.outbuf += RET_SUBMIT_HEAD.pack(USBIP_RET_SUBMIT, seqnum, 0, 0, 0, status, actual, 0, USBIP_NOT_ISO, 0)
        if data:
            self.outbuf += data

    def flush(self):
        while self.outbuf and self.open:
            try:
                sent = self.sock.send(self.outbuf)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as exc:
                self.close("error", detail=str(exc))
                return
            del self.outbuf[:sent]
        self.server.update_interest(self)

    def protocol_error(self, detail, **fields):
        # The stream cannot be followed past a header it does not understand.
        self.server.recorder.event("usbip_protocol_error", usbip=self.number, detail=detail, **fields)
        self.close("protocol")

    def status(self):
        return "submits=%d %s" % (self.submits, self.emulated.status())

    def close(self, reason, **fields):
        if not self.open:
            return
        self.open = False
        self.server.usbip_connections.pop(self.number, None)
        try:
            self.server.selector.unregister(self.sock)
        except (KeyError, ValueError):
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        self.server.recorder.event("usbip_close", usbip=self.number, reason=reason, status=self.status(), **fields)


class Flood:
    """A run of messages made one by one as the socket takes them."""

    def __init__(self, kind, message, count, address_offset=None):
        self.kind = kind
        self.message = bytearray(message)
        self.count = count
        self.made = 0
        self.address_offset = address_offset
        self.first_address = (struct.unpack_from("<I", message, address_offset)[0]
                              if address_offset is not None else 0)

    @property
    def left(self):
        return self.count - self.made

    def next_frame(self, conn):
        if self.address_offset is not None:
            struct.pack_into("<I", self.message, self.address_offset,
                             (self.first_address + self.made) & 0xFFFFFFFF)
        frame, _compressed = encode_frame(bytes(self.message), conn.compression_limit, conn.compression)
        self.made += 1
        return frame


class OutgoingAttempt:
    """A connect out to a listening client, retried until it succeeds or times out."""

    def __init__(self, server, host, port, timeout):
        self.server = server
        self.host = host
        self.port = port
        self.deadline = time.monotonic() + timeout
        self.sock = None
        self.open = True

    def start(self):
        if time.monotonic() >= self.deadline:
            self.server.recorder.event("connect_failed", host=self.host, port=self.port)
            return
        try:
            info = socket.getaddrinfo(self.host, self.port, type=socket.SOCK_STREAM)[0]
            self.sock = socket.socket(info[0], socket.SOCK_STREAM)
            self.sock.setblocking(False)
            err = self.sock.connect_ex(info[4])
        except OSError as exc:
            self.server.recorder.event("connect_failed", host=self.host, port=self.port, detail=str(exc))
            return
        if err in (0, errno.EINPROGRESS):
            self.server.selector.register(self.sock, selectors.EVENT_WRITE, ("outgoing", self))
        else:
            self.retry()

    def on_writable(self):
        self.server.selector.unregister(self.sock)
        err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err == 0:
            self.server.add_connection(self.sock, outgoing=True)
        else:
            self.retry()

    def retry(self):
        self.sock.close()
        self.server.schedule(0.1, self, self.start)


class Server:
    def __init__(self, scenario, recorder, max_lifetime):
        self.base_scenario = scenario
        self.recorder = recorder
        self.deadline = time.monotonic() + max_lifetime
        self.selector = selectors.DefaultSelector()
        self.connections = {}
        self.next_number = 1
        self.timers = []
        self.timer_seq = 0
        self.listener = None
        self.tls = None  # ssl.SSLContext in the TLS server role
        self.listen_address = "127.0.0.1"
        self.usbip_listeners = []
        self.usbip_connections = {}
        self.next_usbip_number = 1
        self.stdin_buf = bytearray()
        self.running = True

    # -- setup ------------------------------------------------------------

    def listen(self, address, port):
        if address in ("", "0.0.0.0", "::", "*"):
            raise ScenarioError("refusing to listen on every address; name one")
        family = socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(16)
        self.listener.setblocking(False)
        self.selector.register(self.listener, selectors.EVENT_READ, ("listener", None))
        bound = self.listener.getsockname()[1]
        self.listen_address = address
        self.recorder.event("listening", address=address, port=bound)
        return bound

    def use_tls(self, cert, key, ca, require_client_cert):
        """TLS server role on every connection, accepted or connected out."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        if ca:
            context.load_verify_locations(ca)
            context.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_OPTIONAL
        elif require_client_cert:
            raise ScenarioError("--tls-require-client-cert needs --tls-ca")
        self.tls = context

    def start_tls(self, sock, outgoing):
        """Handshake before the connection counts; the client speaks first."""
        peer = "%s:%d" % sock.getpeername()[:2]
        try:
            sock.setblocking(True)
            sock.settimeout(TLS_HANDSHAKE_SECONDS)
            wrapped = self.tls.wrap_socket(sock, server_side=True)
        except (OSError, ValueError) as exc:
            self.recorder.event("tls_failed", peer=peer, outgoing=outgoing, detail=str(exc))
            sock.close()
            return None
        cert = wrapped.getpeercert() or {}
        subject = ",".join("%s=%s" % pair for rdn in cert.get("subject", ()) for pair in rdn)
        self.recorder.event("tls", peer=peer, outgoing=outgoing, version=wrapped.version(), client_subject=subject)
        return wrapped

    def usbip_listen(self, device, port):
        """A listener whose connections speak USB/IP for this device; its port."""
        family = socket.AF_INET6 if ipaddress.ip_address(self.listen_address).version == 6 else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.listen_address, port))
        listener.listen(16)
        listener.setblocking(False)
        self.selector.register(listener, selectors.EVENT_READ, ("usbip_listener", device))
        self.usbip_listeners.append(listener)
        bound = listener.getsockname()[1]
        self.recorder.event("usbip_listening", address=self.listen_address, port=bound,
                            device=device_address(device))
        return bound

    def usbip_accept(self, listener, device):
        for _ in range(64):
            try:
                sock, _addr = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            number = self.next_usbip_number
            self.next_usbip_number += 1
            conn = UsbIpConnection(self, number, sock, device)
            self.usbip_connections[number] = conn
            self.update_interest(conn)
            self.recorder.event("usbip_connect", usbip=number, peer="%s:%d" % sock.getpeername()[:2],
                                device=device_address(device))

    def connect_out(self, host, port, timeout):
        OutgoingAttempt(self, host, int(port), timeout).start()

    def scenario_for(self, number):
        override = self.base_scenario.get("per_connection", {}).get(str(number), {})
        return deep_merge(self.base_scenario, override)

    def add_connection(self, sock, outgoing=False):
        if self.tls is not None:
            sock = self.start_tls(sock, outgoing)
            if sock is None:
                return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        number = self.next_number
        self.next_number += 1
        conn = Connection(self, number, sock, self.scenario_for(number))
        self.connections[number] = conn
        self.update_interest(conn)
        peer = sock.getpeername()
        local = sock.getsockname()
        self.recorder.event("connect", conn=number, peer="%s:%d" % peer[:2], local="%s:%d" % local[:2])

    def forget(self, conn):
        self.connections.pop(conn.number, None)
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass  # a stalled connection is not registered

    def update_interest(self, conn):
        if not conn.open:
            return
        mask = 0 if conn.stalled else selectors.EVENT_READ
        if conn.outbuf:
            mask |= selectors.EVENT_WRITE
        try:
            key = self.selector.get_key(conn.sock)
        except KeyError:
            key = None
        if key is None:
            if mask:
                self.selector.register(conn.sock, mask, ("conn", conn))
        elif not mask:
            # Stalled with nothing to send: the socket is left alone entirely.
            self.selector.unregister(conn.sock)
        elif key.events != mask:
            self.selector.modify(conn.sock, mask, key.data)

    def schedule(self, delay, owner, callback):
        self.timer_seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.timer_seq, owner, callback))

    # -- main loop --------------------------------------------------------

    def run(self):
        try:
            self.selector.register(sys.stdin.fileno(), selectors.EVENT_READ, ("stdin", None))
        except (OSError, ValueError):
            # A regular file or nothing at all: there is no control stream to wait on.
            self.recorder.event("exit", reason="control stream not pollable")
            return
        for _ in range(MAX_LOOP_ITERATIONS):
            if not self.running:
                break
            now = time.monotonic()
            if now >= self.deadline:
                self.recorder.event("exit", reason="max lifetime")
                break
            timeout = min(self.deadline - now, 0.5)
            if self.timers:
                timeout = max(0.0, min(timeout, self.timers[0][0] - now))
            for key, mask in self.selector.select(timeout):
                kind, obj = key.data
                if kind == "listener":
                    self.accept()
                elif kind == "usbip_listener":
                    self.usbip_accept(key.fileobj, obj)
                elif kind == "stdin":
                    self.read_stdin()
                elif kind == "outgoing":
                    obj.on_writable()
                elif kind == "conn":
                    if mask & selectors.EVENT_WRITE and obj.open:
                        obj.flush()
                    if mask & selectors.EVENT_READ and obj.open:
                        obj.on_readable()
                if not self.running:
                    break
            self.run_due_timers()
            self.enforce_close_deadlines()
        for conn in list(self.connections.values()):
            conn.close("server exit")
        for conn in list(self.usbip_connections.values()):
            conn.close("server exit")

    def run_due_timers(self):
        now = time.monotonic()
        for _ in range(len(self.timers)):
            if not self.timers or self.timers[0][0] > now:
                return
            _, _, owner, callback = heapq.heappop(self.timers)
            if getattr(owner, "open", True):
                try:
                    callback()
                except CommandError as exc:
                    self.recorder.event("timer_failed", detail=str(exc))

    def enforce_close_deadlines(self):
        now = time.monotonic()
        for conn in list(self.connections.values()):
            if conn.close_when_flushed and conn.close_deadline and now > conn.close_deadline:
                conn.close("flush timeout")

    def accept(self):
        for _ in range(64):
            try:
                sock, _addr = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            self.add_connection(sock)

    def read_stdin(self):
        try:
            data = os.read(sys.stdin.fileno(), 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.recorder.event("exit", reason="control stream closed")
            self.running = False
            return
        self.stdin_buf += data
        for _ in range(self.stdin_buf.count(b"\n")):
            line, _, rest = bytes(self.stdin_buf).partition(b"\n")
            self.stdin_buf = bytearray(rest)
            text = line.decode("utf-8", "replace").strip()
            if not text or text.startswith("#"):
                continue
            reply = self.execute(text)
            sys.stdout.write(reply + "\n")
            sys.stdout.flush()
            if not self.running:
                return

    # -- commands ---------------------------------------------------------

    def execute(self, line):
        self.recorder.event("command", line=line if len(line) <= 4096 else line[:4096] + "...")
        name, _, rest = line.partition(" ")
        handler = getattr(self, "cmd_" + name, None)
        if handler is None:
            return "ERR unknown command " + name
        try:
            result = handler(rest.strip())
        except (CommandError, ScenarioError) as exc:
            return "ERR " + str(exc)
        except (ValueError, TypeError, KeyError, OSError) as exc:
            return "ERR %s: %s" % (type(exc).__name__, exc)
        return "OK" if not result else "OK " + result

    def targets(self, text):
        if text == "*":
            conns = [c for c in self.connections.values() if c.open]
            if not conns:
                raise CommandError("no open connection")
            return conns
        try:
            number = int(text)
        except ValueError:
            raise CommandError("bad connection number %r" % text) from None
        conn = self.connections.get(number)
        if conn is None or not conn.open:
            raise CommandError("no open connection %d" % number)
        return [conn]

    @staticmethod
    def split(rest, count):
        words = rest.split(None, count - 1) if rest else []
        if len(words) < count:
            raise CommandError("expected %d argument(s)" % count)
        return words

    @staticmethod
    def parse_json_object(text):
        value = json.loads(text)
        if not isinstance(value, dict):
            raise CommandError("expected a JSON object")
        return value

    def cmd_send_devices(self, rest):
        for conn in self.targets(rest):
            conn.send_devices()

    def cmd_send_device(self, rest):
        conn_text, device_text = self.split(rest, 2)
        device = self.parse_json_object(device_text)
        validate_device(device)
        for conn in self.targets(conn_text):
            conn.send_device(device)

    def cmd_login_ack(self, rest):
        conn_text, _, json_text = rest.partition(" ")
        overrides = self.parse_json_object(json_text) if json_text.strip() else {}
        check_keys("login_ack", overrides, {k for k, *_ in LOGIN_ACK_LAYOUT} | LOGIN_ACK_EXTRA_KEYS)
        for conn in self.targets(conn_text):
            conn.send_login_ack(overrides)

    def cmd_server_ping(self, rest):
        for conn in self.targets(rest):
            conn.send_server_ping()

    def cmd_server_ping_every(self, rest):
        conn_text, seconds = self.split(rest, 2)
        for conn in self.targets(conn_text):
            conn.set_server_ping_interval(float(seconds))

    def cmd_silent(self, rest):
        for conn in self.targets(rest):
            conn.silent = True

    def cmd_resume(self, rest):
        for conn in self.targets(rest):
            conn.silent = False

    def cmd_stall(self, rest):
        for conn in self.targets(rest):
            conn.stalled = True
            self.update_interest(conn)

    def cmd_unstall(self, rest):
        for conn in self.targets(rest):
            conn.stalled = False
            self.update_interest(conn)
            # Bytes that arrived while stalled are still in the socket.
            conn.on_readable()

    def cmd_close(self, rest):
        for conn in self.targets(rest):
            conn.request_close("close")

    def cmd_shutdown(self, rest):
        for conn in self.targets(rest):
            conn.request_close("shutdown")

    def cmd_reset(self, rest):
        for conn in self.targets(rest):
            conn.reset()

    def cmd_raw(self, rest):
        conn_text, hex_text = self.split(rest, 2)
        data = hex_bytes(hex_text)
        for conn in self.targets(conn_text):
            conn.send_raw(data)

    def cmd_message(self, rest):
        words = rest.split()
        if len(words) not in (3, 4):
            raise CommandError("message <conn> <type> <address> [payload-hex]")
        payload = hex_bytes(words[3]) if len(words) == 4 and words[3] != "-" else b""
        message = build_message(int(words[1], 0), payload, address=int(words[2], 0))
        compressed = [conn.send_message(message) for conn in self.targets(words[0])]
        return " ".join("lz4" if c else "raw" for c in compressed)

    def cmd_send(self, rest):
        conn_text, json_text = self.split(rest, 2)
        fields = self.parse_json_object(json_text)
        check_keys("send", fields, {"type", "address", "request_id", "timeout_ms", "callback_context",
                                  "reserved", "payload", "payload_length", "compression"})
        mode = fields.get("compression")
        if mode not in (None, "auto", "raw", "lz4"):
            raise CommandError("compression must be auto, raw or lz4")
        message = build_message(
            int(fields["type"]), hex_bytes(fields.get("payload", "")),
            address=int(fields.get("address", 0)), timeout_ms=int(fields.get("timeout_ms", 0)),
            request_id=int(fields.get("request_id", 0)),
            callback_context=int(fields.get("callback_context", 0)),
            payload_length=fields.get("payload_length"), reserved=fields.get("reserved", ""))
        compressed = [conn.send_message(message, mode) for conn in self.targets(conn_text)]
        return " ".join("lz4" if c else "raw" for c in compressed)

    def cmd_compression(self, rest):
        words = rest.split()
        if len(words) not in (2, 3) or words[1] not in ("auto", "raw", "lz4"):
            raise CommandError("compression <conn> <auto|raw|lz4> [limit]")
        for conn in self.targets(words[0]):
            conn.compression = words[1]
            if len(words) == 3:
                conn.compression_limit = int(words[2])

    def cmd_flood(self, rest):
        words = rest.split(None, 3)
        if len(words) < 3 or words[1] not in ("server_ping", "device", "message"):
            raise CommandError("flood <conn> <server_ping|device|message> <count> [json|type address [hex]]")
        count = int(words[2])
        if count < 1:
            raise CommandError("flood count must be at least 1")
        if words[1] == "message" and not (len(words) == 4 and words[3].lstrip().startswith("{")):
            fields = words[3].split() if len(words) == 4 else []
            if len(fields) not in (2, 3):
                raise CommandError("flood <conn> message <count> <type> <address> [payload-hex]")
            payload = hex_bytes(fields[2]) if len(fields) == 3 and fields[2] != "-" else b""
            message = build_message(int(fields[0], 0), payload, address=int(fields[1], 0))
            make = lambda: Flood("message", message, count)
        elif words[1] == "server_ping":
            if len(words) == 4:
                raise CommandError("a server ping flood takes no fields")
            make = lambda: Flood("server_ping", build_message(MSG_SERVER_PING), count)
        elif words[1] == "message":
            if len(words) != 4:
                raise CommandError("a message flood needs the message's json")
            fields = self.parse_json_object(words[3])
            check_keys("flood message", fields, {"type", "address", "request_id", "timeout_ms",
                                                 "callback_context", "reserved", "payload", "payload_length",
                                                 "fill"})
            message = build_message(
                int(fields["type"]), hex_bytes(fields.get("payload", "")) + b"A" * int(fields.get("fill", 0)),
                address=int(fields.get("address", 0)), timeout_ms=int(fields.get("timeout_ms", 0)),
                request_id=int(fields.get("request_id", 0)),
                callback_context=int(fields.get("callback_context", 0)),
                payload_length=fields.get("payload_length"), reserved=fields.get("reserved", ""))
            make = lambda: Flood("message", message, count)
        else:
            device = self.parse_json_object(words[3]) if len(words) == 4 else {}
            validate_device(device)
            message = build_device_info(device)
            if len(message) < DEVICE_ADDRESS_OFFSET + 4:
                raise CommandError("a flood record must reach the address field")
            make = lambda: Flood("device", message, count, DEVICE_ADDRESS_OFFSET)
        for conn in self.targets(words[0]):
            if conn.flood is not None:
                raise CommandError("connection %d floods already" % conn.number)
            conn.start_flood(make())

    def cmd_flood_status(self, rest):
        return " ".join(conn.flood_status() for conn in self.targets(rest))

    def cmd_flood_stop(self, rest):
        for conn in self.targets(rest):
            conn.end_flood("stopped")

    @staticmethod
    def parse_address(text):
        address = int(text, 0)
        if not 0 <= address <= 0xFFFFFFFF:
            raise CommandError("device address %s out of range" % text)
        return address

    def cmd_kick(self, rest):
        conn_text, address_text = self.split(rest, 2)
        address = self.parse_address(address_text)
        for conn in self.targets(conn_text):
            conn.kick(address)

    def cmd_give_back(self, rest):
        conn_text, address_text = self.split(rest, 2)
        address = self.parse_address(address_text)
        for conn in self.targets(conn_text):
            conn.give_back(address)

    def cmd_bind_answer(self, rest):
        words = rest.split(None, 2)
        if len(words) < 2:
            raise CommandError("bind_answer <conn> <address> [json]")
        address = self.parse_address(words[1])
        fields = self.parse_json_object(words[2]) if len(words) == 3 else {}
        check_keys("bind_answer", fields, BIND_ANSWER_KEYS)
        status = status_sequence(fields.get("status", 1))[0]
        if "payload_length" in fields:
            resolve_length(fields["payload_length"], 0)
        for conn in self.targets(words[0]):
            device = conn.served_device(address) or {"address": address}
            conn.send_bind_answer(address, device, status, speed=fields.get("speed"),
                                  device_name=fields.get("device_name"),
                                  payload_length=fields.get("payload_length"),
                                  device_info=bool(fields.get("device_info", True)))

    def served_target(self, conn_text, address_text):
        address = self.parse_address(address_text)
        conns = self.targets(conn_text)
        for conn in conns:
            if conn.served_device(address) is None:
                raise CommandError("connection %d serves no device %d" % (conn.number, address))
        return address, conns

    def cmd_interrupt(self, rest):
        conn_text, address_text, hex_text = self.split(rest, 3)
        report = b"" if hex_text == "-" else hex_bytes(hex_text)
        address, conns = self.served_target(conn_text, address_text)
        for conn in conns:
            emulated = conn.emulation(address)
            conn.send_transfer_answers(emulated, emulated.add_report(report))

    def cmd_device_status(self, rest):
        conn_text, address_text = self.split(rest, 2)
        address, conns = self.served_target(conn_text, address_text)
        return " ".join("owner=%s %s" % (conn.owner(address, conn.served_device(address)),
                                         conn.emulation(address).status()) for conn in conns)

    def cmd_usbip_listen(self, rest):
        words = rest.split()
        if len(words) not in (1, 2):
            raise CommandError("usbip_listen <address> [port]")
        address = self.parse_address(words[0])
        device = next((d for d in self.base_scenario.get("devices", []) if device_address(d) == address), None)
        if device is None:
            raise CommandError("the scenario has no device %d" % address)
        return str(self.usbip_listen(device, int(words[1]) if len(words) == 2 else 0))

    def cmd_usbip_status(self, rest):
        try:
            conn = self.usbip_connections[int(rest)]
        except (ValueError, KeyError):
            raise CommandError("no open USB/IP connection %r" % rest) from None
        return conn.status()

    def cmd_scenario(self, rest):
        update = self.parse_json_object(rest)
        merged = deep_merge(self.base_scenario, update)
        validate_scenario(merged)
        self.base_scenario = merged
        for conn in self.connections.values():
            conn.scenario = deep_merge(conn.scenario, update)
            if "devices" in update or "per_connection" in update:
                conn.status_counts.clear()  # status lists start over
            conn.compression = conn.scenario["compression"]
            conn.compression_limit = conn.scenario["compression_limit"]

    def cmd_connect(self, rest):
        host, port = self.split(rest, 2)
        self.connect_out(host, int(port), 10.0)

    def cmd_conns(self, _rest):
        return " ".join(str(n) for n in sorted(self.connections))

    def cmd_sync(self, _rest):
        return ""

    def cmd_quit(self, _rest):
        self.running = False
        self.recorder.event("exit", reason="quit")


def load_scenario(args):
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as handle:
            scenario = json.load(handle)
    elif args.scenario_json:
        scenario = json.loads(args.scenario_json)
    if not isinstance(scenario, dict):
        raise ScenarioError("the scenario must be a JSON object")
    validate_scenario(scenario)
    return deep_merge(DEFAULT_SCENARIO, scenario)


def main(argv):
    parser = argparse.ArgumentParser(description="Scriptable test USB server")
    parser.add_argument("--record", required=True, help="JSON-lines record file")
    parser.add_argument("--scenario", help="scenario JSON file")
    parser.add_argument("--scenario-json", help="scenario as JSON text")
    parser.add_argument("--listen", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port, 0 picks one")
    parser.add_argument("--no-listen", action="store_true", help="only connect out")
    parser.add_argument("--connect", help="HOST:PORT of a listening client to connect to")
    parser.add_argument("--connect-timeout", type=float, default=10.0)
    parser.add_argument("--max-lifetime", type=float, default=120.0)
    parser.add_argument("--tls-cert", help="PEM certificate: every connection, accepted or connected out, is TLS")
    parser.add_argument("--tls-key", help="PEM key of --tls-cert")
    parser.add_argument("--tls-ca", help="PEM CA file that client certificates must chain to")
    parser.add_argument("--tls-require-client-cert", action="store_true")
    args = parser.parse_args(argv)

    recorder = Recorder(args.record)
    try:
        scenario = load_scenario(args)
        server = Server(scenario, recorder, args.max_lifetime)
        if args.tls_cert:
            server.use_tls(args.tls_cert, args.tls_key, args.tls_ca, args.tls_require_client_cert)
        port = 0 if args.no_listen else server.listen(args.listen, args.port)
        if args.connect:
            host, _, port_text = args.connect.rpartition(":")
            server.connect_out(host.strip("[]"), int(port_text), args.connect_timeout)
    except (ScenarioError, ValueError, OSError, ssl.SSLError) as exc:
        recorder.event("startup_failed", detail=str(exc))
        sys.stderr.write("kxserver: %s\n" % exc)
        return 2
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    server.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
