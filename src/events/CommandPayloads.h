// The requests that the local commands post, with the application, device
// use and the driver posting the same ones. The serializable classes can
// also be built from their "EVT" text (PayloadXml.cpp).
//
// Every class is a plain record: the default constructor gives empty texts,
// zero numbers and zeroed arrays; copies are member-wise and share nothing.
// Each class names itself through payloadClassName(), which bus::extract
// uses in its mismatch report and "EVT" as the element name.
#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

#include "events/SerializablePayload.h"

// ---------------------------------------------------------------------------
// Address and device requests. `connectionId` is a connection's 16-bit id,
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

// ---------------------------------------------------------------------------
// Server and application requests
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

class AppExitRequestPayload : public wxObject {
public:
    static const char* payloadClassName() { return "AppExitRequestPayload"; }

    bool confirm = false;  // ask first when devices are in use
};

class LookupStateControlEvent : public wxObject {
public:
    static const char* payloadClassName() { return "LookupStateControlEvent"; }

    wxString name;        // a lookup service name; empty = every service
    uint32_t action = 0;  // 0 start, 1 stop, 2 refresh
};
