// Feeds the input as a received rendezvous datagram: parsed as it stands and
// after decryption with a key taken from the input, and every datagram built
// back from what was parsed must parse to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discovery/rendezvous/RendezvousWire.h"

using namespace rendezvous;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkRebuilt(const Message& m) {
    Message back;
    switch (m.type) {
        case RDV_PEER_PROBE: {
            const Datagram d = buildPeerProbe(m.sessionId, m.id, m.key, m.identity.data());
            check(parseDatagram(d.data(), d.size(), back));
            check(back.id == m.id && back.key == m.key && back.sessionId == m.sessionId);
            check(std::strcmp(back.identity.data(), m.identity.data()) == 0);
            break;
        }
        case RDV_PEER_PROBE_REPLY: {
            const Datagram d = buildPeerProbeReply(m.sessionId, m.id, m.identity, m.key);
            check(parseDatagram(d.data(), d.size(), back));
            check(back.id == m.id && back.key == m.key && back.identity == m.identity);
            break;
        }
        case RDV_REGISTER: {
            const Datagram d = buildRegister(m.sessionId, m.id, m.pin, m.token, m.mode, m.first);
            check(parseDatagram(d.data(), d.size(), back));
            check(back.id == m.id && back.pin == m.pin && back.token == m.token && back.mode == m.mode &&
                  back.first.port == m.first.port && back.first.address == m.first.address);
            break;
        }
        case RDV_CONNECT_REQUEST: {
            const Datagram d = buildConnectRequest(m.sessionId, m.id, m.pin);
            check(parseDatagram(d.data(), d.size(), back));
            check(back.id == m.id && back.pin == m.pin);
            break;
        }
        default: break;
    }
}

void checkMessage(const Message& m) {
    check(m.identity[identityBytes - 1] == '\0');
    checkRebuilt(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read one byte past the datagram shows.
    const std::vector<uint8_t> datagram(data, data + size);
    Message m;
    const bool parsed = parseDatagram(datagram.data(), datagram.size(), m);
    check(parsed == (size >= datagramSize));
    if (!parsed) return 0;
    checkMessage(m);

    // The bytes after the datagram (or its own start) key a decryption, which
    // must round-trip through encryption.
    SessionKey key{};
    std::memcpy(key.data(), size >= datagramSize + key.size() ? data + datagramSize : data, key.size());
    Datagram opened, sealed;
    check(decryptDatagram(key, datagram.data(), opened));
    check(encryptDatagram(key, opened, sealed));
    check(std::equal(sealed.begin(), sealed.end(), datagram.begin()));
    Message inner;
    check(parseDatagram(opened.data(), opened.size(), inner));
    checkMessage(inner);
    return 0;
}
