// What a server connection posts: its state, the server's devices and
// configuration, the results of its requests, the raw bodies of the messages
// nobody here interprets, and the key-password request of its TLS set-up.
//
// Every class is a plain record: the default constructor gives empty texts,
// zero numbers and zeroed arrays; copies are member-wise (texts are copied
// deeply; a raw message body is shared, read-only, by every copy). Each class
// names itself through payloadClassName(), which bus::extract uses in its
// mismatch report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "events/DeviceUseResult.h"
#include "events/Handover.h"
#include "events/Reply.h"

namespace tinyxml2 {
class XMLPrinter;
}  // namespace tinyxml2

// ---------------------------------------------------------------------------
// Connections and devices
// ---------------------------------------------------------------------------

class ServerConfigChangedEvent : public wxObject {
public:
    static const char* payloadClassName() { return "ServerConfigChangedEvent"; }

    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    bool tetherlyAvailable = false;
    bool tetherlyEnabled = false;
    std::array<uint8_t, 16> tetherlyId{};
    std::array<uint8_t, 4> tetherlyPin{};
    uint8_t tetherlyAuthorized = 0;
};

// Values of ConnectionEvent::state. LOGGED_IN is a bit set on top of CONNECTED
// once the login acknowledgement has been handled (giving 3).
constexpr int32_t CONNECTION_STATE_NEW = -2;  // created, nothing started; never posted
constexpr int32_t CONNECTION_STATE_CONNECTING = 4;
constexpr int32_t CONNECTION_STATE_CONNECTED = 1;
constexpr int32_t CONNECTION_STATE_LOGGED_IN = 2;
constexpr int32_t CONNECTION_STATE_CLOSED = 8;

// One connection's state record; also kept in the server table.
class ConnectionEvent : public wxObject {
public:
    static const char* payloadClassName() { return "ConnectionEvent"; }

    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host;  // the framing's host text
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;  // the stream uses TLS
    uint16_t connectionId = 0;
    int32_t state = 0;          // CONNECTION_STATE_*
    int64_t connectedTime = 0;  // seconds
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> transportId{};  // all zero for TCP, the peer id for Tetherly
    bool tetherlyAvailable = false;
    bool tetherlyEnabled = false;
    std::array<uint8_t, 16> tetherlyId{};
    std::array<uint8_t, 4> tetherlyPin{};
    uint8_t tetherlyAuthorized = 0;

    // Opens a "connection" element of the client-state document in `out`
    // with every field above as an attribute; the caller may add more and
    // closes it.
    void openStateElement(tinyxml2::XMLPrinter& out) const;
};

// One server device as announced by its server; also kept (and updated in
// place by assignment) in the device table. Identity: (connectionId, address).
class DeviceEvent : public wxObject {
public:
    static const char* payloadClassName() { return "DeviceEvent"; }

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // Bits of `state` (0: gone).
    static constexpr uint8_t statePresent = 1;
    static constexpr uint8_t stateInUse = 2;  // by some client

    uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    std::array<uint8_t, 16> connectionUuid{};
    std::array<uint8_t, 16> boundConnectionUuid{};
    std::array<uint8_t, 4> boundConnectionIp{};
    std::array<uint8_t, 16> boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    bool badSerial = false;
    uint8_t parentHubPort = 0;
    uint32_t parentHubAddress = 0;
    std::array<uint8_t, 16> parentHubContainerId{};
    uint8_t parentHubContainerIdPrefix = 0;
    std::array<uint8_t, 16> containerId{};
    uint8_t containerIdPrefix = 0;
    uint8_t numPorts = 0;
    wxString boundTime;

    // Opens a "device" element of the client-state document in `out` with
    // every field above as an attribute; the caller may add more and closes
    // it.
    void openStateElement(tinyxml2::XMLPrinter& out) const;
};

// ---------------------------------------------------------------------------
// Results of requests. `connectionId` is a connection's 16-bit id, `address` a
// device's 32-bit address on its server.
// ---------------------------------------------------------------------------

class BindAckEvent : public wxObject {
public:
    static const char* payloadClassName() { return "BindAckEvent"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    BindResult result = BindResult::lent;
};

// A server's answer to a use or release, before anything is decided about
// it. A successful bind answer carries the whole message for the driver
// (the link's LentDevice), handed over to whoever attaches it.
class DeviceAnswerEvent : public wxObject {
public:
    static const char* payloadClassName() { return "DeviceAnswerEvent"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;  // as sent, for the log
    BindResult bind = BindResult::error;
    UnbindResult unbind = UnbindResult::failed;
    Handover description;
};

class UnbindAckEvent : public wxObject {
public:
    static const char* payloadClassName() { return "UnbindAckEvent"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    UnbindResult result = UnbindResult::released;
};

class PortPowerControlAckPayload : public wxObject {
public:
    static const char* payloadClassName() { return "PortPowerControlAckPayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t error = 0;  // 0 = success, else the server's error number
};

class QualifiedAddressTimePayload : public wxObject {
public:
    static const char* payloadClassName() { return "QualifiedAddressTimePayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t time = 0;  // as the server sent it; not interpreted here
};

class ListReverseClientsAckPayload : public wxObject {
public:
    static const char* payloadClassName() { return "ListReverseClientsAckPayload"; }

    wxString serverSerial;
    wxString list;  // the server's reverse-client list as sent
};

// ---------------------------------------------------------------------------
// Raw server message bodies. Each holds its bytes read-only, shared by every
// copy: a body may be 1 MiB, and posting copies the payload into the event.
// A received message's body is shared in place, so the message is held once.
// The length (or record count) is derived from those bytes so the two cannot
// disagree.
// ---------------------------------------------------------------------------

class SharedBytes {
public:
    // A copy of its own.
    void assign(const uint8_t* first, size_t length) {
        if (length == 0) return share(nullptr, nullptr, 0);
        auto copy = std::make_shared<const std::vector<uint8_t>>(first, first + length);
        share(copy, copy->data(), length);
    }
    // Bytes inside a block that `keeper` owns and keeps alive (a received
    // message), without copying them.
    void share(std::shared_ptr<const void> keeper, const uint8_t* first, size_t length) {
        holder = length ? std::move(keeper) : nullptr;
        bytes = length ? first : nullptr;
        count = length;
    }
    const uint8_t* data() const { return bytes; }
    size_t size() const { return count; }

private:
    std::shared_ptr<const void> holder;
    const uint8_t* bytes = nullptr;
    size_t count = 0;
};

class EncryptedRequest : public wxObject {
public:
    static const char* payloadClassName() { return "EncryptedRequest"; }

    void setData(const uint8_t* bytes, uint32_t length) { buffer.assign(bytes, length); }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer.size()); }

    uint32_t connectionId = 0;  // a 16-bit id in a 32-bit field

private:
    SharedBytes buffer;
};

class RemoteExecResponse : public wxObject {
public:
    static const char* payloadClassName() { return "RemoteExecResponse"; }

    void setData(const uint8_t* bytes, uint32_t length) { buffer.assign(bytes, length); }
    void shareData(std::shared_ptr<const void> keeper, const uint8_t* bytes, uint32_t length) {
        buffer.share(std::move(keeper), bytes, length);
    }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer.size()); }

private:
    SharedBytes buffer;
};

class StartServerAdminPayload : public wxObject {
public:
    static const char* payloadClassName() { return "StartServerAdminPayload"; }

    void setData(const uint8_t* bytes, uint32_t length) { buffer.assign(bytes, length); }
    void shareData(std::shared_ptr<const void> keeper, const uint8_t* bytes, uint32_t length) {
        buffer.share(std::move(keeper), bytes, length);
    }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer.size()); }

    uint32_t connectionId = 0;  // a 16-bit id in a 32-bit field
    wxString serverName;

private:
    SharedBytes buffer;
};

class AvailableGadgetsPayload : public wxObject {
public:
    static const char* payloadClassName() { return "AvailableGadgetsPayload"; }

    static constexpr uint32_t recordSize = 130;

    // Copies `count` records of recordSize bytes each.
    void setRecords(const uint8_t* first, uint32_t count) {
        buffer.assign(first, static_cast<size_t>(count) * recordSize);
    }
    void shareRecords(std::shared_ptr<const void> keeper, const uint8_t* first, uint32_t count) {
        buffer.share(std::move(keeper), first, static_cast<size_t>(count) * recordSize);
    }
    const uint8_t* records() const { return buffer.data(); }
    uint32_t count() const { return static_cast<uint32_t>(buffer.size() / recordSize); }

    uint32_t connectionId = 0;  // a 16-bit id in a 32-bit field
    uint32_t address = 0;

private:
    SharedBytes buffer;
};

// ---------------------------------------------------------------------------
// The key password, asked of the main thread
// ---------------------------------------------------------------------------

// The prompt goes to the main thread with the right to answer; the waiting
// TLS set-up holds the Reply (an empty answer when nobody can give one).
class GetPasswordPayload : public wxObject {
public:
    static const char* payloadClassName() { return "GetPasswordPayload"; }

    wxString prompt;  // already translated
    ReplyTo<wxString> reply;
};
