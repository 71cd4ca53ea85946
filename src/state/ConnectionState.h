// The application's picture of one server connection: its latest state
// record and its devices as last announced.
#pragma once

#include <wx/object.h>

#include <cstdint>
#include <list>
#include <unordered_map>

#include "events/LinkPayloads.h"

class ConnectionState : public wxObject {
public:
    ConnectionEvent serverInfo;
    // Newest announcement of a previously unknown device first; at most one
    // record per (address, connectionId).
    std::list<DeviceEvent> devices;
    // Serial port names the kernel made for a device while this client has it.
    std::unordered_map<uint32_t, wxString> comPortNames;
    // Announcements of new devices dropped because this entry or the whole
    // table was full (said once, and counted when the entry goes).
    size_t devicesRefused = 0;

    // The most devices one server's entry holds: far more ports than any
    // real server has, few enough that a server announcing devices without
    // end cannot grow the client or slow every listing of the table.
    static constexpr size_t maxDevices = 1024;

    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
};

struct PasswordAttempt {
    uint16_t connectionId = 0;
    uint32_t address = 0;
    int64_t timeMs = 0;
};

// A device is bound by this client when the server names this client's
// connection as the one using it.
inline bool boundByThisClient(const DeviceEvent& device) { return device.connectionUuid == device.boundConnectionUuid; }
