#include "ipc/Utf8Text.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The sequence that starts at `i`: its code point, or false for an
// ill-formed part, which then ends at `next` (the byte that broke it starts
// the next one).
bool decodeOne(const unsigned char* bytes, size_t length, size_t i, uint32_t& cp, size_t& next) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
        cp = lead;
        next = i + 1;
        return true;
    }
    // Continuation count and the allowed range of the first continuation
    // byte, which rules out overlong forms, surrogates and > U+10FFFF.
    int need;
    unsigned char low = 0x80, high = 0xBF;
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
        next = i + 1;
        return false;
    }
    size_t j = i + 1;
    for (; need > 0; --need, ++j) {
        if (j >= length || bytes[j] < low || bytes[j] > high) break;
        cp = (cp << 6) | (bytes[j] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    next = j;
    return need == 0;
}

}  // namespace

wxString decodeUtf8Lenient(const char* data, size_t length) {
    constexpr wchar_t replacement = 0xFFFD;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::wstring out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        uint32_t cp = 0;
        size_t next = i;
        // An incomplete sequence is one replacement.
        out.push_back(decodeOne(bytes, length, i, cp, next) ? static_cast<wchar_t>(cp) : replacement);
        i = next;
    }
    return wxString(out);
}

bool isWellFormedUtf8(const char* data, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length;) {
        // ASCII, the bulk of any reply, eight bytes at a time.
        if (length - i >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        uint32_t cp = 0;
        size_t next = i;
        if (!decodeOne(bytes, length, i, cp, next)) return false;
        i = next;
    }
    return true;
}
