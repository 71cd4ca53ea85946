// The roles the device-use classes ask of the application, as a test sets
// them: a driver that is always there (or never), the release rights of the
// run, and the facts of saved passwords and certificates.
#pragma once

#include <map>

#include "state/DeviceUseHost.h"

namespace kxtest {

class DeviceUseHostStub : public DeviceUseHost {
public:
    bool ensureDriver() override { return driverAvailable; }
    bool mayReleaseAnyDevice() const override { return mayReleaseAny; }
    wxString passwordKeyFile() const override { return keyFile; }
    wxString peerCertificateFingerprint(uint16_t connectionId) override {
        const auto found = fingerprints.find(connectionId);
        return found == fingerprints.end() ? wxString() : found->second;
    }

    bool driverAvailable = true;
    bool mayReleaseAny = false;
    wxString keyFile;
    std::map<uint16_t, wxString> fingerprints;
};

}  // namespace kxtest
