#include "base/LogText.h"

#include <cstdio>

namespace logtext {

bool needsEscape(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0xD800 && c <= 0xDFFF) ||
           c > 0x10FFFF;
}

void appendEscaped(wxString& out, uint32_t c) {
    if (!needsEscape(c)) {
        out += wxUniChar(c);
        return;
    }
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    char buf[16];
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

size_t escapedBytes(uint32_t c) {
    if (needsEscape(c)) {
        if (c == '\n' || c == '\r' || c == '\t') return 2;
        if (c <= 0x7F) return 4;
        return c <= 0xFFFF ? 6 : 10;
    }
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    return c < 0x10000 ? 3 : 4;
}

wxString cutEscaped(const wxString& text, size_t maxBytes) {
    size_t total = 0;
    size_t kept = 0;  // characters whose escaped form fits
    for (auto it = text.begin(); it != text.end(); ++it) {
        total += escapedBytes((*it).GetValue());
        if (total > maxBytes) return text.Left(kept) + cutMark;
        ++kept;
    }
    return text;
}

}  // namespace logtext
