// What the device-use classes ask of the application that holds them, beyond
// its configuration: the client driver, the release rights of this run, and
// the facts about saved passwords and server certificates.
#pragma once

#include <wx/string.h>

#include <cstdint>

class DeviceUseHost {
public:
    // Creates the client driver when there is none yet; true when one
    // exists afterwards.
    virtual bool ensureDriver() = 0;
    // Administrator mode or a daemon: devices that this client does not hold
    // may be released too.
    virtual bool mayReleaseAnyDevice() const = 0;
    // Where the key of the saved passwords is kept; empty when nowhere.
    virtual wxString passwordKeyFile() const = 0;
    // The SHA-256 of the connection's TLS peer certificate as hex; empty
    // without TLS or connection.
    virtual wxString peerCertificateFingerprint(uint16_t connectionId) = 0;

protected:
    ~DeviceUseHost() = default;
};
