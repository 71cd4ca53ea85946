// Letter case of the client's own keywords (commands, hook names, language
// codes): ASCII only, whatever the process's character type. A Turkish
// character type maps "i" to "İ", so "list" would not read as "LIST".
#pragma once

#include <wx/string.h>

inline wxString asciiUpper(const wxString& text) {
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) out += (c >= 'a' && c <= 'z') ? wxUniChar(c.GetValue() - 'a' + 'A') : c;
    return out;
}
