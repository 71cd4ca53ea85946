// What the lookups post: a found server's framing on its way to the
// connection manager, and a punched Tetherly path on its way to the lookup's
// own handler on the main thread.
//
// Copies share the object handed over (see Handover); everything else is
// copied. Each class names itself through payloadClassName(), which
// bus::extract uses in its mismatch report.
#pragma once

#include <array>
#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

#include "events/Handover.h"

// What a lookup key is. Keys of different kinds never name the same server,
// whatever their texts: a server may call itself anything, an address too.
enum class LookupKeyKind : uint8_t {
    serverSerial,      // a DNS-SD TXT value, or the serial a server gave at its login
    manualEntry,       // "host:port" from the manual list
    peerAddress,       // the numeric address of a peer that connected in
    tetherlyIdentity,  // the identity text a peer sent during the rendezvous
};

class LookupStateChangePayload : public wxObject {
public:
    static const char* payloadClassName() { return "LookupStateChangePayload"; }

    // The found server's Framing on its way to the connection manager: the
    // receiver takes it out; when no one does (the event was dropped), it is
    // freed with the last copy of the event.
    Handover framing;
    wxString lookupName;  // the reporting lookup's name, as EVT_LOOKUP_STATE_CONTROL names it
    wxString key;         // the server's lookup key
    LookupKeyKind keyKind = LookupKeyKind::serverSerial;
};

class TetherlyRendezvousConnectionAvailablePayload : public wxObject {
public:
    static const char* payloadClassName() { return "TetherlyRendezvousConnectionAvailablePayload"; }

    // Room for any socket address (the size of sockaddr_storage).
    using SocketAddressBytes = std::array<uint8_t, 128>;

    Handover socket;  // the peer link's UDP socket (an os::Fd); passes to the receiver
    SocketAddressBytes peerAddress{};
    SocketAddressBytes localAddress{};
    std::array<uint8_t, 16> peerId{};
    std::array<uint8_t, 32> ownKey{};
    std::array<uint8_t, 32> peerKey{};
    wxString identity;  // the peer's identity text
    uint8_t role = 0;
};
