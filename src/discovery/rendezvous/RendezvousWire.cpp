/*
 * Builds and reads the fixed 90-byte datagrams. Each builder starts from a zeroed datagram
 * carrying only the type byte, puts the session id big-endian at bytes 1 to 4, and copies its
 * fields to fixed offsets. parseDatagram reads the type and session, then only the fields of that
 * type's layout. Encryption and decryption run Blowfish-CFB64 over the whole datagram with a fresh
 * copy of the vector and offset on every call, so no cipher state carries from one datagram to the
 * next.
 */
#include "discovery/rendezvous/RendezvousWire.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

namespace rendezvous {

namespace {

// The rendezvous service uses this vector for every datagram, both ways.
constexpr std::array<uint8_t, 8> datagramCipherIv = {0x54, 0x65, 0x74, 0x68, 0x65, 0x72, 0x6C, 0x79};

// Field offsets (first byte of each field).
constexpr size_t atType = 0, atSession = 1, atKeyOrId = 5;
// Register layout: id at 5..20, pin at 21..24, token at 25..28, mode at 29, port at 30..31 and
// address at 32..35.
constexpr size_t atRegisterPin = 21, atRegisterToken = 25, atRegisterMode = 29, atRegisterPort = 30,
                 atRegisterAddress = 32;
// The status byte follows the 4-byte token at 5..8.
constexpr size_t atAckStatus = 9;
// Peer addresses: the 32-byte key at 5..36, then the second endpoint (port 37..38, address 39..42)
// ahead of the first (port 43..44, address 45..48).
constexpr size_t atSecondPort = 37, atSecondAddress = 39, atFirstPort = 43, atFirstAddress = 45;
// Probe: key at 21..52 and identity at 53..89; 53 + 37 ends exactly at 90.
constexpr size_t atProbeKey = 21, atProbeIdentity = 53;
// Reply: identity at 21..57 and key at 58..89, so 58 + 32 = 90.
constexpr size_t atReplyIdentity = 21, atReplyKey = 58;
constexpr size_t atPinAfterId = 21;

// Most significant byte first: 0x01020304 goes out as 01 02 03 04 at bytes 1..4.
void putSession(Datagram& d, uint32_t sessionId) {
    d[atSession] = static_cast<uint8_t>(sessionId >> 24);
    d[atSession + 1] = static_cast<uint8_t>(sessionId >> 16);
    d[atSession + 2] = static_cast<uint8_t>(sessionId >> 8);
    d[atSession + 3] = static_cast<uint8_t>(sessionId);
}

// The assert checks only the field size. Each offset used here plus its size stays within 90; the
// largest is the reply key at 58 + 32.
template <size_t N>
void put(Datagram& d, size_t at, const std::array<uint8_t, N>& field) {
    static_assert(N <= datagramSize);
    std::memcpy(d.data() + at, field.data(), N);
}

// There is no bounds check here, because parseDatagram calls it only after confirming that 90
// bytes are present.
template <size_t N>
void get(const uint8_t* data, size_t at, std::array<uint8_t, N>& field) {
    std::memcpy(field.data(), data + at, N);
}

// The bytes are copied raw with no swap, so port and address stay in network order as Endpoint
// requires.
Endpoint getEndpoint(const uint8_t* data, size_t atPort, size_t atAddress) {
    Endpoint e;
    std::memcpy(&e.port, data + atPort, sizeof e.port);
    std::memcpy(&e.address, data + atAddress, sizeof e.address);
    return e;
}

// Value-initialised, so every field a type does not write goes out as zero.
Datagram typed(DatagramType type) {
    Datagram d{};
    d[atType] = type;
    return d;
}

// The 32-byte key is given as 256 bits. CFB uses the block cipher forward in both directions, so
// `mode` only picks which way the stream is applied. The result is false if either setkey or the
// crypt call fails, and the context is freed in both cases.
bool cfb64(const SessionKey& key, int mode, const uint8_t* in, uint8_t* out) {
    mbedtls_blowfish_context ctx;
    mbedtls_blowfish_init(&ctx);
    std::array<uint8_t, 8> iv = datagramCipherIv;
    size_t offset = 0;
    const bool ok = mbedtls_blowfish_setkey(&ctx, key.data(), static_cast<unsigned>(key.size() * 8)) == 0 &&
                    mbedtls_blowfish_crypt_cfb64(&ctx, mode, datagramSize, &offset, iv.data(), in, out) == 0;
    mbedtls_blowfish_free(&ctx);  // wipes the key schedule
    return ok;
}

}  // namespace

// The fields are stored without htons/htonl because they already hold network order.
sockaddr_in Endpoint::toSockaddr() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = address;
    return sa;
}

Datagram buildClientHello(const PublicKey& publicKey) {
    Datagram d = typed(RDV_CLIENT_HELLO);
    put(d, atKeyOrId, publicKey);
    return d;
}

Datagram buildRegister(uint32_t sessionId, const TetherlyId& id, const TetherlyPin& pin, const Token& token,
                       uint8_t mode, const Endpoint& local) {
    Datagram d = typed(RDV_REGISTER);
    putSession(d, sessionId);
    put(d, atKeyOrId, id);
    put(d, atRegisterPin, pin);
    put(d, atRegisterToken, token);
    d[atRegisterMode] = mode;
    std::memcpy(d.data() + atRegisterPort, &local.port, sizeof local.port);
    std::memcpy(d.data() + atRegisterAddress, &local.address, sizeof local.address);
    return d;
}

Datagram buildKeepAlive(uint32_t sessionId) {
    Datagram d = typed(RDV_KEEPALIVE);
    putSession(d, sessionId);
    return d;
}

Datagram buildConnectRequest(uint32_t sessionId, const TetherlyId& peer, const TetherlyPin& pin) {
    Datagram d = typed(RDV_CONNECT_REQUEST);
    putSession(d, sessionId);
    put(d, atKeyOrId, peer);
    put(d, atPinAfterId, pin);
    return d;
}

Datagram buildPeerProbe(uint32_t sessionId, const TetherlyId& id, const SessionKey& key, const char* identity) {
    Datagram d = typed(RDV_PEER_PROBE);
    putSession(d, sessionId);
    put(d, atKeyOrId, id);
    put(d, atProbeKey, key);
    // At most 36 bytes are copied, so byte 89, zeroed by typed(), stays the terminating NUL.
    const size_t length = strnlen(identity, identityBytes - 1);
    std::memcpy(d.data() + atProbeIdentity, identity, length);
    return d;
}

Datagram buildPeerProbeReply(uint32_t sessionId, const TetherlyId& id, const Identity& identity,
                             const SessionKey& key) {
    Datagram d = typed(RDV_PEER_PROBE_REPLY);
    putSession(d, sessionId);
    put(d, atKeyOrId, id);
    // All 37 bytes are copied as given, unlike the probe, which cuts the text.
    std::memcpy(d.data() + atReplyIdentity, identity.data(), identityBytes);
    put(d, atReplyKey, key);
    return d;
}

Datagram buildPeerConfirm(uint32_t sessionId) {
    Datagram d = typed(RDV_PEER_CONFIRM);
    putSession(d, sessionId);
    return d;
}

// Bytes past the first 90 are ignored. The message is built in a local copy, so `out` changes only
// on success.
bool parseDatagram(const uint8_t* data, size_t size, Message& out) {
    if (!data || size < datagramSize) return false;
    Message m;
    m.type = data[atType];
    // Reassembles the big-endian session id written by putSession.
    m.sessionId = static_cast<uint32_t>(data[atSession]) << 24 | static_cast<uint32_t>(data[atSession + 1]) << 16 |
                  static_cast<uint32_t>(data[atSession + 2]) << 8 | data[atSession + 3];
    switch (m.type) {
        case RDV_CLIENT_HELLO:
        case RDV_SERVER_HELLO: get(data, atKeyOrId, m.publicKey); break;
        case RDV_REGISTER:
            get(data, atKeyOrId, m.id);
            get(data, atRegisterPin, m.pin);
            get(data, atRegisterToken, m.token);
            m.mode = data[atRegisterMode];
            m.first = getEndpoint(data, atRegisterPort, atRegisterAddress);
            break;
        case RDV_REGISTER_ACK:
            get(data, atKeyOrId, m.token);
            m.status = data[atAckStatus];
            break;
        case RDV_CONNECT_REQUEST:
        case RDV_WRONG_PIN:
            get(data, atKeyOrId, m.id);
            get(data, atPinAfterId, m.pin);
            break;
        case RDV_PEER_ADDRESSES:
            get(data, atKeyOrId, m.key);
            m.second = getEndpoint(data, atSecondPort, atSecondAddress);
            m.first = getEndpoint(data, atFirstPort, atFirstAddress);
            break;
        case RDV_PEER_PROBE:
            get(data, atKeyOrId, m.id);
            get(data, atProbeKey, m.key);
            std::memcpy(m.identity.data(), data + atProbeIdentity, identityBytes);
            break;
        case RDV_PEER_PROBE_REPLY:
            get(data, atKeyOrId, m.id);
            std::memcpy(m.identity.data(), data + atReplyIdentity, identityBytes);
            get(data, atReplyKey, m.key);
            break;
        default:  // keep-alive, its answer, confirm and unknown types: session id only
            break;
    }
    // A peer's text is used up to its NUL: make sure there is one.
    m.identity[identityBytes - 1] = '\0';
    out = m;
    // The local copy can hold keys and a pin, so it is wiped once it has been copied to `out`.
    mbedtls_platform_zeroize(&m, sizeof m);
    return true;
}

bool encryptDatagram(const SessionKey& key, const Datagram& plain, Datagram& out) {
    return cfb64(key, MBEDTLS_BLOWFISH_ENCRYPT, plain.data(), out.data());
}

// Reads exactly 90 bytes from `data`, so the caller must supply at least that many.
bool decryptDatagram(const SessionKey& key, const uint8_t* data, Datagram& out) {
    return cfb64(key, MBEDTLS_BLOWFISH_DECRYPT, data, out.data());
}

}  // namespace rendezvous
