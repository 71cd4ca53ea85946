// The messages of a connection's own session with its server: login and its
// acknowledgement, the server's keep-alive answer and the debug level.
// Pings, ping replies, the server's ping and the protocol-ready notice carry
// no payload.
#pragma once

#include <array>
#include <cstdint>

#include <wx/string.h>

#include "wire/Fields.h"
#include "wire/Message.h"

namespace wire {

// The one protocol version this client speaks.
constexpr uint8_t protocolVersion = 8;

// MSG_LOGIN, client to server.
namespace login {
constexpr Text clientId{33, 64};
constexpr Text hostName{97, 64};
constexpr Scalar<uint8_t> clientMajor{161};
constexpr Scalar<uint8_t> clientMinor{162};
constexpr Scalar<uint8_t> clientRevision{163};
constexpr uint32_t payload = 132;  // a reserved zero byte ends it
}  // namespace login

struct ClientVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
};

// Both texts cut to 63 bytes of UTF-8, never half a character. Null when the
// allocation failed.
MessageBuffer buildLogin(const wxString& clientId, const wxString& hostName, ClientVersion version);

class LoginView {
public:
    LoginView(const uint8_t* message, size_t length) : view(message, length) {}
    explicit operator bool() const { return view.holdsPayload(login::payload); }
    wxString clientId() const { return view.get(login::clientId); }
    wxString hostName() const { return view.get(login::hostName); }
    ClientVersion version() const {
        return {view.get(login::clientMajor), view.get(login::clientMinor), view.get(login::clientRevision)};
    }

private:
    MessageView view;
};

// MSG_LOGIN_ACK, server to client: a fixed part and optional blocks, each of
// which the server sends only when it sends every block before it.
namespace loginAck {
constexpr Scalar<uint8_t> protocolVersion{33};
constexpr Text serverName{34, 128};
constexpr Text serverSerial{162, 37};
// 199..200 reserved
constexpr Bytes<16> uuid{201};
constexpr Scalar<uint8_t> serverMajor{217};
constexpr Scalar<uint8_t> serverMinor{218};
constexpr Scalar<uint8_t> serverRevision{219};
constexpr uint32_t fixedPayload = payloadThrough(serverRevision);

constexpr Scalar<uint8_t> remoteAdmin{220};
constexpr Text hostname{221, 256};
constexpr Text interfaceName{477, 256};
// The rendezvous service block.
constexpr Scalar<uint8_t> tetherlyAvailable{733};
constexpr Scalar<uint8_t> tetherlyEnabled{734};
constexpr Bytes<16> tetherlyId{735};
// The rendezvous authorisation block.
constexpr Bytes<4> tetherlyPin{751};
constexpr Scalar<uint8_t> tetherlyAuthorized{755};
constexpr Scalar<uint8_t> uaspSupported{756};
}  // namespace loginAck

class LoginAckView {
public:
    LoginAckView(const uint8_t* message, size_t length) : view(message, length) {}

    uint32_t payloadLength() const { return view.payloadLength(); }
    bool hasProtocolVersion() const { return view.holds(loginAck::protocolVersion); }
    uint8_t protocolVersion() const { return view.get(loginAck::protocolVersion); }
    // Whether the fixed part is there: every reader below needs it.
    explicit operator bool() const { return view.holdsPayload(loginAck::fixedPayload); }

    wxString serverName() const { return view.get(loginAck::serverName); }
    wxString serverSerial() const { return view.get(loginAck::serverSerial); }
    std::array<uint8_t, 16> uuid() const { return view.get(loginAck::uuid); }
    uint8_t serverMajor() const { return view.get(loginAck::serverMajor); }
    uint8_t serverMinor() const { return view.get(loginAck::serverMinor); }
    uint8_t serverRevision() const { return view.get(loginAck::serverRevision); }

    // Optional blocks, each there when the payload reaches its end; the
    // fields of an absent block read as empty.
    bool hasRemoteAdmin() const { return view.holds(loginAck::remoteAdmin); }
    bool remoteAdmin() const { return view.get(loginAck::remoteAdmin) == 1; }
    bool hasHostname() const { return view.holds(loginAck::hostname); }
    wxString hostname() const { return view.get(loginAck::hostname); }
    bool hasInterfaceName() const { return view.holds(loginAck::interfaceName); }
    wxString interfaceName() const { return view.get(loginAck::interfaceName); }
    bool hasTetherly() const { return view.holds(loginAck::tetherlyId); }
    bool tetherlyAvailable() const { return hasTetherly() && view.get(loginAck::tetherlyAvailable) != 0; }
    bool tetherlyEnabled() const { return hasTetherly() && view.get(loginAck::tetherlyEnabled) != 0; }
    std::array<uint8_t, 16> tetherlyId() const { return view.get(loginAck::tetherlyId); }
    bool hasTetherlyAuthorization() const { return view.holds(loginAck::tetherlyAuthorized); }
    std::array<uint8_t, 4> tetherlyPin() const {
        return hasTetherlyAuthorization() ? view.get(loginAck::tetherlyPin) : std::array<uint8_t, 4>{};
    }
    uint8_t tetherlyAuthorized() const { return view.get(loginAck::tetherlyAuthorized); }
    bool hasUaspSupported() const { return view.holds(loginAck::uaspSupported); }
    bool uaspSupported() const { return view.get(loginAck::uaspSupported) != 0; }

private:
    MessageView view;
};

// MSG_SERVER_PING_REPLY, client to server: the answer to the server's ping.
namespace serverPingReply {
constexpr Scalar<uint32_t> time{33};  // seconds since the epoch
constexpr uint32_t payload = payloadThrough(time);
}  // namespace serverPingReply

MessageBuffer buildServerPingReply(uint32_t secondsSinceEpoch);

class ServerPingReplyView {
public:
    ServerPingReplyView(const uint8_t* message, size_t length) : view(message, length) {}
    explicit operator bool() const { return view.holdsPayload(serverPingReply::payload); }
    uint32_t time() const { return view.get(serverPingReply::time); }

private:
    MessageView view;
};

// MSG_SET_DEBUG_LEVEL, client to server.
namespace debugLevel {
constexpr Scalar<uint8_t> level{33};
constexpr Text text{34, 32};  // filled up to its end, NUL-terminated only when shorter
constexpr uint32_t payload = payloadThrough(text);
}  // namespace debugLevel

MessageBuffer buildSetDebugLevel(uint8_t level, const wxString& text);

class DebugLevelView {
public:
    DebugLevelView(const uint8_t* message, size_t length) : view(message, length) {}
    explicit operator bool() const { return view.holdsPayload(debugLevel::payload); }
    uint8_t level() const { return view.get(debugLevel::level); }
    wxString text() const { return view.get(debugLevel::text); }

private:
    MessageView view;
};

}  // namespace wire
