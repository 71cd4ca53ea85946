// Configuration keys that carry a text a server chose (its name, serial or
// interface name). Every such key is built here, so that no server can name
// a key outside the one it is meant to reach.
//
// The server text becomes part of one entry name: "%" is written "%25" and
// "/" is written "%2F", so the text can never open another group and two
// different texts never give the same key. A text with a control character
// (below 0x20, 0x7F, 0x80 to 0x9F), or with "." or ".." as one of its
// "/"-separated parts, is refused, and so is an empty text: its keys are
// neither read nor written.
// Texts without "%" and "/" give the plain keys unchanged.
//
// A rule key names one device of one server, so the auto-use rules of a
// server whose text ends in "." and digits (whose keys could be another
// server's) and of a server named "All" in any case (whose server rule
// would be the rule for every server: the file matches names regardless of
// case) are refused as well, with a warning once. So is, for the same
// reason, the hook key for every device of a server whose text ends in "."
// and digits or begins with a device's "vid.pid" (four hex digits, ".",
// four hex digits, then its end or "."): that key would be a device's hook.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/Mutex.h"

namespace configkeys {

// Warnings about a key or a server text are said once each, and only for the
// first few texts: the rules are looked at again and again.
class ReportedOnce {
public:
    // True the first time `text` is given, while fewer than `limit` were.
    bool first(const wxString& text) EXCLUDES(mutex);

private:
    static constexpr size_t limit = 64;
    Mutex mutex;
    std::set<wxString> texts GUARDED_BY(mutex);
};

// The server text as it appears inside a key; empty when refused.
std::optional<wxString> serverPart(const wxString& serverText);

// The rule that covers every device of every server.
constexpr const char* autoUseAll = "/AutoShare/All";

// The rule that covers every device of one server; unset when its rules are
// refused.
std::optional<wxString> autoUseServerKey(const wxString& serverText);

// The auto-use rules of one device that name its server; unset when the
// server text is refused.
struct AutoUseKeys {
    wxString devicePort;  // "/AutoShare/<server>.<idProduct>.<idVendor>.<address>"
    wxString device;      // "/AutoShare/<server>.<idProduct>.<idVendor>"
    wxString port;        // "/AutoShare/<server>.<address>"
    wxString server;      // "/AutoShare/<server>"
};
std::optional<AutoUseKeys> autoUseKeys(const wxString& serverText, uint16_t idProduct, uint16_t idVendor,
                                       uint32_t address);

enum class Hook { beforeBind, afterBind, beforeUnbind, afterUnbind };

// The keys of a client hook for one device, most specific first: the device
// on its port of the server, the device anywhere, every device of the
// server. The two that name the server are left out when its text is
// refused; the last one also when it could name a device's hook.
std::vector<wxString> hookKeys(Hook hook, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                               const wxString& serverText);

}  // namespace configkeys
