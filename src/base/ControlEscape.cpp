#include "base/ControlEscape.h"

#include <cstdio>

bool needsEscape(wxUniChar::value_type c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0xD800 && c <= 0xDFFF) ||
           c > 0x10FFFF;
}

void appendEscaped(wxString& out, wxUniChar::value_type c) {
    if (!needsEscape(c)) {
        out += wxUniChar(c);
        return;
    }
    char buf[16];
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c <= 0x7F)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else if (c <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    out += buf;
}

wxString escapedControls(const wxString& text) {
    bool plain = true;
    for (auto it = text.begin(); plain && it != text.end(); ++it) plain = !needsEscape((*it).GetValue());
    if (plain) return text;  // the common case: nothing to copy
    wxString out;
    out.reserve(text.length() + 16);
    for (auto it = text.begin(); it != text.end(); ++it) appendEscaped(out, (*it).GetValue());
    return out;
}
