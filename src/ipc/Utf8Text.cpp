#include "ipc/Utf8Text.h"

#include <cstdint>
#include <string>

wxString decodeUtf8Lenient(const char* data, size_t length) {
    constexpr wchar_t replacement = 0xFFFD;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::wstring out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        // Continuation count and the allowed range of the first continuation
        // byte, which rules out overlong forms, surrogates and > U+10FFFF.
        int need;
        unsigned char low = 0x80, high = 0xBF;
        uint32_t cp;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            cp = lead & 0x0Fu;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            cp = lead & 0x07u;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out.push_back(replacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        for (; need > 0; --need, ++j) {
            if (j >= length || bytes[j] < low || bytes[j] > high) break;
            cp = (cp << 6) | (bytes[j] & 0x3Fu);
            low = 0x80;
            high = 0xBF;
        }
        // An incomplete sequence is one replacement; the byte that broke it
        // starts the next one.
        out.push_back(need == 0 ? static_cast<wchar_t>(cp) : replacement);
        i = j;
    }
    return wxString(out);
}

bool isWellFormedUtf8(const char* data, size_t length) {
    // Ill-formed parts, and only they, change on the way through the
    // lenient decoder (a U+FFFD as sent comes back as it was).
    const wxString text = decodeUtf8Lenient(data, length);  // outlives the buffer, which may point into it
    const wxScopedCharBuffer again = text.utf8_str();
    return again.length() == length && std::string(again.data(), again.length()) == std::string(data, length);
}
