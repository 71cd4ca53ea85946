/*
 * Decodes server text in three tries: isUtf8 walks the bytes checking each sequence's lead and
 * continuation ranges, and localText then picks UTF-8, the C library's encoding, or a hex-escaped
 * fallback.
 */
#include "wire/LocalText.h"

#include <wx/strconv.h>

namespace wire {

bool isUtf8(const char* data, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i++];
        if (lead < 0x80) continue;
        // Continuation count and the allowed range of the first continuation
        // byte, which rules out overlong forms, surrogates and > U+10FFFF.
        int need;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // E0 80 80 would be an overlong form of U+0000; its 0x80 falls below 0xA0 and is
            // refused.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Stray continuation bytes 80–BF, C0, C1 and F5–FF start no valid sequence.
            return false;
        }
        for (; need > 0; --need, ++i) {
            if (i >= length || bytes[i] < low || bytes[i] > high) return false;
            // Only the first continuation byte has a narrowed range; the rest take 80–BF.
            low = 0x80;
            high = 0xBF;
        }
    }
    return true;
}

wxString localText(const char* data, size_t length) {
    if (length == 0) return wxString();
    if (isUtf8(data, length)) return wxString::FromUTF8(data, length);
    const wxString local(data, wxConvLibc, length);
    // An empty result is taken as a failed conversion, since length is nonzero here.
    if (!local.empty()) return local;
    static const char hex[] = "0123456789abcdef";
    wxString escaped;
    escaped.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        // ASCII bytes stay as they are: 'a' followed by 0xFF gives a\xff.
        if (byte < 0x80) {
            escaped += static_cast<char>(byte);
        } else {
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xF];
        }
    }
    return escaped;
}

}  // namespace wire
