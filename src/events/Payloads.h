// The value objects carried in the wxAny of bus events. Every class is a plain
// record: the default constructor gives empty texts, zero numbers, null
// pointers and zeroed arrays; copies are member-wise and share nothing (texts
// and owned byte buffers are copied deeply, the wxObject reference data is
// never used). Pointer fields documented as not owned are copied as pointers
// and never freed here.
//
// Each class names itself through payloadClassName(), which bus::extract uses
// in its mismatch report.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <vector>

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class Mutex;
class CondVar;
class SyncClass;
class Transport;
class LookupService;
namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// ---------------------------------------------------------------------------
// Address and device payloads. `connectionId` is a connection's 16-bit id,
// `address` a device's 32-bit address on its server.
// ---------------------------------------------------------------------------

class QualifiedAddressPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "QualifiedAddressPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
};

// The extra long of an EVT_USE_DEVICE that a server asked for (the event a
// local request posts carries 0): such a request is honoured only where this
// machine already allows it.
constexpr long serverUseRequestMark = 1;
// The extra long of an EVT_USE_DEVICE that a held-back use posts when its
// time comes; its int tells which one it is.
constexpr long delayedUseMark = 2;

class AddressConnIdStringPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "AddressConnIdStringPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;  // the event's text argument (event text, nickname, password, request)
};

// The two payloads most requests are built from, filled in one call.
inline QualifiedAddressPayload qualifiedAddress(uint32_t address, uint16_t connectionId) {
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}
inline AddressConnIdStringPayload addressString(uint32_t address, uint16_t connectionId, const wxString& text) {
    AddressConnIdStringPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.string = text;
    return p;
}

class SetDeviceNicknamePayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "SetDeviceNicknamePayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};

class IgnoreDevicePayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "IgnoreDevicePayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;  // the rule names the device by its serial as well
};

class ToggleAutoUsePayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "ToggleAutoUsePayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;  // the device's state bits, as in DeviceEvent
};

class SendToGadgetPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "SendToGadgetPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t myConnectionId = 0;  // the connection whose server gets the request
    uint16_t targetConnectionId = 0;
};

class PortPowerControlPayload : public wxObject {
public:
    static const char* payloadClassName() { return "PortPowerControlPayload"; }

    uint32_t address = 0;  // the port's device address
    uint16_t connectionId = 0;
    uint8_t action = 0;  // 1 = power on, 0 = power off
};

class RequestDevicePasswordPayload : public wxObject {
public:
    static const char* payloadClassName() { return "RequestDevicePasswordPayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool wrongPassword = false;  // true: the given password was refused; false: one is required
};

class QuafliedAddressTimePayload : public wxObject {
public:
    static const char* payloadClassName() { return "QuafliedAddressTimePayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t time = 0;  // as the server sent it; not interpreted here
};

class BindAckEvent : public wxObject {
public:
    static const char* payloadClassName() { return "BindAckEvent"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;  // bind result code: 0 success, 1 error, 4 not authorised, 6 password
                         // required, 7 wrong password, 8 already in use
};

class UnbindAckEvent : public wxObject {
public:
    static const char* payloadClassName() { return "UnbindAckEvent"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;  // the server's status; negative = failure
};

class PortPowerControlAckPayload : public wxObject {
public:
    static const char* payloadClassName() { return "PortPowerControlAckPayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t error = 0;  // 0 = success, else the server's error number
};

// ---------------------------------------------------------------------------
// Text and server payloads
// ---------------------------------------------------------------------------

class StringPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "StringPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString string;
};

class HostPortPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "HostPortPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString host;
    int32_t port = 0;
};

class RenameServerPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "RenameServerPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;  // the new name
};

class ReversePayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "ReversePayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString clientHost;
    uint32_t clientPort = 0;
};

class ToggleTetherlyPayload : public SerializablePayload {
public:
    static const char* payloadClassName() { return "ToggleTetherlyPayload"; }
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    bool on = false;
    wxString serverSerial;
};

class ClearAutoUsePayload : public wxObject {
public:
    static const char* payloadClassName() { return "ClearAutoUsePayload"; }

    wxString pattern;  // "*" = every auto-use rule
};

class RenameServerByHostnamePortEvent : public wxObject {
public:
    static const char* payloadClassName() { return "RenameServerByHostnamePortEvent"; }

    wxString host;
    uint32_t port = 0;
    wxString newName;
};

class ListReverseClientsAckPayload : public wxObject {
public:
    static const char* payloadClassName() { return "ListReverseClientsAckPayload"; }

    wxString serverSerial;
    wxString list;  // the server's reverse-client list as sent
};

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
    wxString host;  // the transport's host text
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;  // the transport uses TLS
    uint16_t connectionId = 0;
    int32_t state = 0;  // CONNECTION_STATE_*
    int64_t connectedTime = 0;  // seconds
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> transportId{};  // all zero for TCP, the peer id for Tetherly
    bool tetherlyAvailable = false;
    bool tetherlyEnabled = false;
    std::array<uint8_t, 16> tetherlyId{};
    std::array<uint8_t, 4> tetherlyPin{};
    uint8_t tetherlyAuthorized = 0;

    // A new "connection" element of `doc` with every field above as an
    // attribute, for the client-state document; not inserted anywhere.
    tinyxml2::XMLElement* newStateElement(tinyxml2::XMLDocument& doc) const;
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
    uint8_t state = 0;  // 0 gone; bit 0 present, bit 1 in use by some client
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    std::array<uint8_t, 16> connectionUUID{};
    std::array<uint8_t, 16> boundConnectionUUID{};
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
    std::array<uint8_t, 16> parentHubContainerID{};
    uint8_t parentHubContainerIDPrefix = 0;
    std::array<uint8_t, 16> containerID{};
    uint8_t containerIDPrefix = 0;
    uint8_t numPorts = 0;
    wxString boundTime;

    // A new "device" element of `doc` with every field above as an
    // attribute, for the client-state document; not inserted anywhere.
    tinyxml2::XMLElement* newStateElement(tinyxml2::XMLDocument& doc) const;
};

// ---------------------------------------------------------------------------
// Application and control payloads
// ---------------------------------------------------------------------------

class AppExitRequestPayload : public wxObject {
public:
    static const char* payloadClassName() { return "AppExitRequestPayload"; }

    bool confirm = false;  // ask first when devices are in use
};

class MessageBoxEvent : public wxObject {
public:
    static const char* payloadClassName() { return "MessageBoxEvent"; }

    wxString text;  // already translated
    int32_t style = 0;  // message-box style bits: OK plus one icon
};

class SetDebugLevelPayload : public wxObject {
public:
    static const char* payloadClassName() { return "SetDebugLevelPayload"; }

    uint8_t level = 0;  // 0 = off, 1 = on
    wxString text;  // the debug marker text
};

class LogItemEvent : public wxObject {
public:
    static const char* payloadClassName() { return "LogItemEvent"; }

    uint32_t level = 0;  // the framework's log level
    wxString msg;
    wxLogRecordInfo info;
};

class LookupStateControlEvent : public wxObject {
public:
    static const char* payloadClassName() { return "LookupStateControlEvent"; }

    wxString name;  // a lookup service name; empty = every service
    uint32_t action = 0;  // 0 start, 1 stop, 2 refresh
};

class LookupStateChangePayload : public wxObject {
public:
    static const char* payloadClassName() { return "LookupStateChangePayload"; }

    // The found server's transport on its way to the connection manager: the
    // receiver takes it out; when no one does (the event was dropped), it is
    // freed with the last copy of the event.
    std::shared_ptr<std::unique_ptr<Transport>> transport;
    LookupService* lookupService = nullptr;  // the reporting service; not owned
    wxString key;  // the server's lookup key
};

class TetherlyRendezvousConnectionAvailablePayload : public wxObject {
public:
    static const char* payloadClassName() { return "TetherlyRendezvousConnectionAvailablePayload"; }

    // Room for any socket address (the size of sockaddr_storage).
    using SocketAddressBytes = std::array<uint8_t, 128>;

    int32_t socket = 0;  // the peer link's UDP socket; passes to the receiver
    SocketAddressBytes peerAddress{};
    SocketAddressBytes localAddress{};
    std::array<uint8_t, 16> peerId{};
    std::array<uint8_t, 32> ownKey{};
    std::array<uint8_t, 32> peerKey{};
    wxString identity;  // the peer's identity text
    uint8_t role = 0;
};

class OSDeviceAddedPayload : public wxObject {
public:
    static const char* payloadClassName() { return "OSDeviceAddedPayload"; }

    wxString osDeviceName;  // the device node that appeared
    uint16_t vhciPort = 0;  // the device's vhci_hcd port plus 1
};

class OsDeviceBoundEventPayload : public wxObject {
public:
    static const char* payloadClassName() { return "OsDeviceBoundEventPayload"; }

    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString osDeviceName;
    wxString serverSerial;  // the serial of the device's server
    uint32_t parentHubAddress = 0;
    std::array<uint8_t, 16> parentHubContainerID{};
    uint8_t parentHubPort = 0;
    uint8_t parentHubContainerIDPrefix = 0;
};

// ---------------------------------------------------------------------------
// Synchronous requests: the pointers belong to the waiting thread, which
// blocks until the main thread has answered.
// ---------------------------------------------------------------------------

class GetPasswordPayload : public wxObject {
public:
    static const char* payloadClassName() { return "GetPasswordPayload"; }

    wxString prompt;  // already translated
    Mutex* mutex = nullptr;
    CondVar* condition = nullptr;
    bool* done = nullptr;
    wxString* result = nullptr;
};

class IPCRequestPayload : public wxObject {
public:
    static const char* payloadClassName() { return "IPCRequestPayload"; }

    SyncClass* sync = nullptr;
    wxString request;  // one local command line
};

// ---------------------------------------------------------------------------
// Raw server message bodies. Each holds its own copy of the bytes; the length
// (or record count) is derived from that copy so the two cannot disagree.
// ---------------------------------------------------------------------------

class EncryptedRequest : public wxObject {
public:
    static const char* payloadClassName() { return "EncryptedRequest"; }

    void setData(const uint8_t* bytes, uint32_t length) { buffer.assign(bytes, bytes + length); }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer.size()); }

    uint32_t connectionId = 0;  // a 16-bit id in a 32-bit field

private:
    std::vector<uint8_t> buffer;
};

class RemoteExecResponse : public wxObject {
public:
    static const char* payloadClassName() { return "RemoteExecResponse"; }

    void setData(const uint8_t* bytes, uint32_t length) { buffer.assign(bytes, bytes + length); }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer.size()); }

private:
    std::vector<uint8_t> buffer;
};

class StartServerAdminPayload : public wxObject {
public:
    static const char* payloadClassName() { return "StartServerAdminPayload"; }

    void setData(const uint8_t* bytes, uint32_t length) { buffer.assign(bytes, bytes + length); }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t length() const { return static_cast<uint32_t>(buffer.size()); }

    uint32_t connectionId = 0;  // a 16-bit id in a 32-bit field
    wxString serverName;

private:
    std::vector<uint8_t> buffer;
};

class AvailableGadgetsPayload : public wxObject {
public:
    static const char* payloadClassName() { return "AvailableGadgetsPayload"; }

    static constexpr uint32_t recordSize = 130;

    // Copies `count` records of recordSize bytes each.
    void setRecords(const uint8_t* first, uint32_t count) {
        buffer.assign(first, first + static_cast<size_t>(count) * recordSize);
    }
    const uint8_t* records() const { return buffer.data(); }
    uint32_t count() const { return static_cast<uint32_t>(buffer.size() / recordSize); }

    uint32_t connectionId = 0;  // a 16-bit id in a 32-bit field
    uint32_t address = 0;

private:
    std::vector<uint8_t> buffer;
};
