// What the client driver posts about the operating system's devices that
// appear for attached devices.
//
// Plain records: the default constructor gives empty texts, zero numbers and
// zeroed arrays; copies are member-wise. Each class names itself through
// payloadClassName(), which bus::extract uses in its mismatch report.
#pragma once

#include <array>
#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

class OsDeviceAddedPayload : public wxObject {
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
    std::array<uint8_t, 16> parentHubContainerId{};
    uint8_t parentHubPort = 0;
    uint8_t parentHubContainerIdPrefix = 0;
};
