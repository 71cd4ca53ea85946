#include "base/ServerAddress.h"

#include <cstdlib>

bool isTetherlyAddress(const wxString& text) {
    const size_t length = text.length();
    return length >= 21 && length <= 29 && text.Find(':') == wxNOT_FOUND && text.Find('.') == wxNOT_FOUND &&
           text.Freq('-') == 1;
}

namespace {
int atoiPort(const wxString& text) {
    // strtol then narrowing, without atoi's undefined behaviour on overflow.
    const long value = std::strtol(text.utf8_str(), nullptr, 10);
    return static_cast<int>(static_cast<unsigned long>(value));
}
}  // namespace

void splitHostPort(const wxString& text, wxString& host, int& port) {
    wxString t = text;
    t.Trim(true).Trim(false);
    host = t;
    port = defaultServerPort;
    if (t.Find(']') != wxNOT_FOUND) {
        const int lastColon = t.Find(':', true);
        if (lastColon != wxNOT_FOUND && lastColon > t.Find(']')) {
            host = t.Left(lastColon);
            port = atoiPort(t.Mid(lastColon + 1));
        }
        return;
    }
    if (t.Freq(':') == 1) {
        const int colon = t.Find(':');
        host = t.Left(colon);
        port = atoiPort(t.Mid(colon + 1));
    }
}
