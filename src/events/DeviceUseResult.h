// How a server answered a use (bind) or a release (unbind) of a device. The
// link reads the server's status into these where it reads the message;
// everything above it names the outcome, never the number.
#pragma once

#include <wx/string.h>

#include <cstdint>

enum class BindResult : uint8_t {
    lent,              // the device is this client's now
    error,             // the server failed (see its log)
    queued,            // busy: the server lends it once it is free
    passwordRequired,  // the device has a password and none was sent
    wrongPassword,     // the password sent is not the device's
    alreadyInUse,      // another client uses it
    notAuthorized,     // any other refusal
};

enum class UnbindResult : uint8_t {
    released,   // the use ended
    takenAway,  // the server took the device from this client
    failed,     // the server could not release it
};

// How a use or a release that a local command waits for ended: the driver
// attached the device, the device was released (the server said so, or
// announced it free or gone), the server refused the use (`reason`: error,
// notAuthorized or alreadyInUse), or the request failed (`text`, why: the
// driver's reason, the server's refusal of a release, or what the client
// knew of itself).
struct UseOutcome {
    enum class Kind { attached, released, refused, failed };
    Kind kind = Kind::failed;
    BindResult reason = BindResult::error;
    wxString text;
};

// The server's status numbers, as they come.
inline BindResult bindResultOf(int32_t status) {
    switch (status) {
        case 1: return BindResult::lent;
        case -1: return BindResult::error;
        case -6: return BindResult::queued;
        case -7: return BindResult::passwordRequired;
        case -8: return BindResult::wrongPassword;
        case -9: return BindResult::alreadyInUse;
        default: return BindResult::notAuthorized;
    }
}

inline UnbindResult unbindResultOf(int32_t status) {
    if (status < 0) return UnbindResult::failed;
    return status == 2 ? UnbindResult::takenAway : UnbindResult::released;
}
