#include "state/ConfigKeys.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <set>

#include "base/Mutex.h"

namespace configkeys {

bool ReportedOnce::first(const wxString& text) {
    MutexLock lock(mutex);
    return texts.size() < limit && texts.insert(text).second;
}

namespace {

bool isControl(wxUniChar c) {
    const auto code = c.GetValue();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

const char* hookName(Hook hook) {
    switch (hook) {
        case Hook::beforeBind: return "onClientBeforeBind";
        case Hook::afterBind: return "onClientAfterBind";
        case Hook::beforeUnbind: return "onClientBeforeUnbind";
        case Hook::afterUnbind: return "onClientAfterUnbind";
    }
    return "";
}

bool firstReport(const wxString& serverText) {
    static ReportedOnce reported;
    return reported.first(serverText);
}

void reportRefused(const wxString& serverText, const char* reason) {
    if (!firstReport(serverText)) return;
    // Not the text itself: it may hold the control character.
    wxLogDebug("A server text %s is used in no configuration key", reason);
}

// A rule key names one device of one server only while no server text ends
// in "." and digits: the port rule of "KXS-A.260" for port 7531 would be
// the device rule of "KXS-A" for 260:7531, and one more number would reach
// its device-on-port rule.
bool endsInDotNumber(const wxString& text) {
    size_t digits = 0;
    for (wxString::const_reverse_iterator it = text.rbegin(); it != text.rend(); ++it) {
        if (*it >= '0' && *it <= '9') {
            ++digits;
            continue;
        }
        return digits > 0 && *it == '.';
    }
    return false;
}

// The server part of the rule keys; unset, and said once, when the server's
// rules could be read as another's.
std::optional<wxString> ruleServerPart(const wxString& serverText) {
    std::optional<wxString> part = serverPart(serverText);
    if (!part) return std::nullopt;
    const char* why = nullptr;
    if (endsInDotNumber(serverText))
        why = "it ends in \".\" and digits, so its rules could read as another server's";
    else if (wxStricmp(serverText, "All") == 0)  // as the file compares names
        why = "its server rule would be the rule for every server";
    if (!why) return part;
    // Checked by serverPart: the text holds no control character.
    if (firstReport(serverText)) wxLogWarning("%s", "Auto-use rules of server \"" + serverText + "\" refused: " + why);
    return std::nullopt;
}

bool isHexDigit(wxUniChar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the text begins as a device's part of a hook key does: four hex
// digits, ".", four hex digits, then its end or ".". The file matches names
// regardless of case, so either case counts.
bool beginsWithDeviceIds(const wxString& text) {
    if (text.length() < 9) return false;
    for (size_t i = 0; i < 9; ++i) {
        const wxUniChar c = text[i];
        if (i == 4 ? c != '.' : !isHexDigit(c)) return false;
    }
    return text.length() == 9 || text[9] == '.';
}

// The server part of the server's own hook key: the hook of every device of
// that server. Unset, and said once, when that key could be a device's hook
// ("1234.5678" is the device hook of 1234:5678, "1234.5678.7.A" that device
// on port 7 of server "A"), or when the text ends in "." and digits, as rule
// keys refuse it.
std::optional<wxString> hookServerPart(const wxString& serverText, const wxString& part) {
    const char* why = nullptr;
    if (beginsWithDeviceIds(serverText))
        why = "it begins as a device's vendor and product ids, so its hook could read as a device's";
    else if (endsInDotNumber(serverText))
        why = "it ends in \".\" and digits";
    if (!why) return part;
    // Checked by serverPart: the text holds no control character.
    if (firstReport("hook:" + serverText))
        wxLogWarning("%s", "Client hooks of server \"" + serverText + "\" for all its devices refused: " + why);
    return std::nullopt;
}

}  // namespace

std::optional<wxString> serverPart(const wxString& serverText) {
    // "/AutoShare/" with nothing after it would name the group itself.
    if (serverText.empty()) {
        reportRefused(serverText, "that is empty");
        return std::nullopt;
    }
    for (wxString::const_iterator it = serverText.begin(); it != serverText.end(); ++it) {
        if (isControl(*it)) {
            reportRefused(serverText, "with a control character");
            return std::nullopt;
        }
    }
    wxStringTokenizer parts(serverText, "/", wxTOKEN_RET_EMPTY_ALL);
    while (parts.HasMoreTokens()) {
        const wxString part = parts.GetNextToken();
        if (part == "." || part == "..") {
            reportRefused(serverText, "with a \".\" or \"..\" path part");
            return std::nullopt;
        }
    }
    wxString escaped;
    escaped.reserve(serverText.length());
    for (wxString::const_iterator it = serverText.begin(); it != serverText.end(); ++it) {
        if (*it == '%')
            escaped += "%25";
        else if (*it == '/')
            escaped += "%2F";
        else
            escaped += *it;
    }
    return escaped;
}

std::optional<wxString> autoUseServerKey(const wxString& serverText) {
    const std::optional<wxString> server = ruleServerPart(serverText);
    if (!server) return std::nullopt;
    return "/AutoShare/" + *server;
}

std::optional<AutoUseKeys> autoUseKeys(const wxString& serverText, uint16_t idProduct, uint16_t idVendor,
                                       uint32_t address) {
    const std::optional<wxString> server = autoUseServerKey(serverText);
    if (!server) return std::nullopt;
    AutoUseKeys keys;
    keys.server = *server;
    keys.devicePort =
        keys.server + wxString::Format(".%d.%d.%u", static_cast<int>(idProduct), static_cast<int>(idVendor), address);
    keys.device = keys.server + wxString::Format(".%d.%d", static_cast<int>(idProduct), static_cast<int>(idVendor));
    keys.port = keys.server + wxString::Format(".%u", address);
    return keys;
}

std::vector<wxString> hookKeys(Hook hook, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                               const wxString& serverText) {
    const wxString device =
        wxString("/Events/") + hookName(hook) +
        wxString::Format(".%04x.%04x", static_cast<unsigned>(idVendor), static_cast<unsigned>(idProduct));
    const std::optional<wxString> server = serverPart(serverText);
    if (!server) return {device};
    std::vector<wxString> keys{device + wxString::Format(".%u.", address) + *server, device};
    if (const std::optional<wxString> whole = hookServerPart(serverText, *server))
        keys.push_back(wxString("/Events/") + hookName(hook) + "." + *whole);
    return keys;
}

}  // namespace configkeys
