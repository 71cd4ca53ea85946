// The datagrams exchanged with the rendezvous service and with the peer met
// through it: fixed 90-byte layouts, Blowfish-CFB64 on all but the two
// hellos, and X25519 keys carried as big-endian numbers.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace rendezvous {

constexpr size_t datagramSize = 90;
constexpr size_t identityBytes = 37;

using Datagram = std::array<uint8_t, datagramSize>;
using SessionKey = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using TetherlyId = std::array<uint8_t, 16>;
using TetherlyPin = std::array<uint8_t, 4>;
using Token = std::array<uint8_t, 4>;
using Identity = std::array<char, identityBytes>;

enum DatagramType : uint8_t {
    RDV_CLIENT_HELLO = 1,
    RDV_SERVER_HELLO = 2,
    RDV_REGISTER = 3,
    RDV_REGISTER_ACK = 4,
    RDV_KEEPALIVE = 5,
    RDV_CONNECT_REQUEST = 6,
    RDV_PEER_ADDRESSES = 7,
    RDV_PEER_PROBE = 8,
    RDV_PEER_PROBE_REPLY = 9,
    RDV_KEEPALIVE_ACK = 10,
    RDV_PEER_CONFIRM = 11,
    RDV_WRONG_PIN = 12,
};

// An IPv4 endpoint as a socket address holds it: both in network byte order.
struct Endpoint {
    uint16_t port = 0;
    uint32_t address = 0;
    sockaddr_in toSockaddr() const;
};

Datagram buildClientHello(const PublicKey& publicKey);
Datagram buildRegister(uint32_t sessionId, const TetherlyId& id, const TetherlyPin& pin, const Token& token,
                       uint8_t mode, const Endpoint& local);
Datagram buildKeepAlive(uint32_t sessionId);
Datagram buildConnectRequest(uint32_t sessionId, const TetherlyId& peer, const TetherlyPin& pin);
// `identity` is cut to 36 bytes so that it always ends in a NUL.
Datagram buildPeerProbe(uint32_t sessionId, const TetherlyId& id, const SessionKey& key, const char* identity);
Datagram buildPeerProbeReply(uint32_t sessionId, const TetherlyId& id, const Identity& identity, const SessionKey& key);
Datagram buildPeerConfirm(uint32_t sessionId);

// Every field any type may carry, read by the type's layout; fields the type
// does not have stay zero. `identity` always ends in a NUL.
struct Message {
    uint8_t type = 0;
    uint32_t sessionId = 0;  // host byte order
    PublicKey publicKey{};   // RDV_SERVER_HELLO
    SessionKey key{};        // the sender's (probe, reply) or the peer's (addresses)
    TetherlyId id{};         // register, connect request, probe, reply, wrong PIN
    TetherlyPin pin{};       // register, connect request, wrong PIN
    Token token{};           // register, register ack
    uint8_t status = 0;      // register ack
    uint8_t mode = 0;        // register
    Endpoint first, second;  // peer addresses; `first` is also the register's local endpoint
    Identity identity{};     // probe, reply
};

// Reads the first 90 bytes; false (and `out` untouched) when fewer came.
bool parseDatagram(const uint8_t* data, size_t size, Message& out);

// Blowfish in CFB64 mode with the 32-byte key and the fixed vector, the
// stream starting afresh for every datagram. False when the cipher refuses
// the key (it never should).
bool encryptDatagram(const SessionKey& key, const Datagram& plain, Datagram& out);
bool decryptDatagram(const SessionKey& key, const uint8_t* data, Datagram& out);

}  // namespace rendezvous
