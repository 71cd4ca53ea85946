// The requests about the use of a device, called on the main thread by the
// use records straight on the connection they name: no event, so the caller
// learns at once whether the connection took the request. The server link
// implements it; the application hands it to the records.
#pragma once

#include <wx/string.h>

#include <cstdint>

class DeviceAnswerEvent;

class UseLink {
public:
    // Each returns false when the connection cannot take the request (gone,
    // not logged in yet, or closing): nothing was sent.
    virtual bool useDevice(uint16_t connectionId, uint32_t address) = 0;
    // `password`: "prefix\password", or the password alone.
    virtual bool useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) = 0;
    virtual bool stopUsingDevice(uint16_t connectionId, uint32_t address) = 0;
    // Orders for the client driver, through the connection the device is on:
    // attach the device of a lend (its bind answer rides in `lent`), or
    // detach one the records released without the driver's knowing.
    // attachLent is false also when the connection took it but nothing was
    // ordered (no driver yet, or no bind answer in `lent`).
    virtual bool attachLent(DeviceAnswerEvent& lent) = 0;
    virtual bool detachDevice(uint16_t connectionId, uint32_t address) = 0;

    // ---- requests that name a server by its serial (exact, case-sensitive) ----
    // False when no logged-in connection's server has that serial: nothing
    // was sent.
    virtual bool listReverseClients(const wxString& serverSerial) = 0;

protected:
    ~UseLink() = default;
};
