// What device use posts for a user to answer: the password a device's
// server asks for.
//
// A plain record; payloadClassName() names it in bus::extract's mismatch
// report.
#pragma once

#include <cstdint>

#include <wx/object.h>

class RequestDevicePasswordPayload : public wxObject {
public:
    static const char* payloadClassName() { return "RequestDevicePasswordPayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool wrongPassword = false;  // true: the given password was refused; false: one is required
};
