#include "base/ServerAddress.h"

#include <cstdlib>
#include <cstring>

bool isTetherlyAddress(const wxString& text) {
    const size_t length = text.length();
    return length >= 21 && length <= 29 && text.Find(':') == wxNOT_FOUND && text.Find('.') == wxNOT_FOUND &&
           text.Freq('-') == 1;
}

namespace {
const char base58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Enough digits for the widest number encoded here (a 16-byte identifier
// needs 22; 32 bytes would need 44).
constexpr size_t maxBase58Input = 64;
}  // namespace

bool encodeBase58(const uint8_t* data, size_t size, char* out, size_t capacity, size_t* needed) {
    if (size > maxBase58Input) return false;
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    // Digits least significant first; log(256)/log(58) < 1.37 digits a byte.
    uint8_t digits[maxBase58Input * 138 / 100 + 1];
    size_t count = 0;
    for (size_t i = zeros; i < size; ++i) {
        unsigned carry = data[i];
        for (size_t d = 0; d < count; ++d) {
            carry += static_cast<unsigned>(digits[d]) << 8;
            digits[d] = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        for (; carry != 0; carry /= 58) digits[count++] = static_cast<uint8_t>(carry % 58);
    }
    const size_t total = zeros + count + 1;
    if (needed) *needed = total;
    if (!out || capacity < total) return false;
    size_t pos = 0;
    for (; pos < zeros; ++pos) out[pos] = '1';
    while (count > 0) out[pos++] = base58Alphabet[digits[--count]];
    out[pos] = '\0';
    return true;
}

wxString base58Text(const uint8_t* data, size_t size) {
    char text[maxBase58Input * 2];
    if (!encodeBase58(data, size, text, sizeof text)) return wxString();
    return wxString::FromAscii(text);
}

bool decodeBase58(const wxString& text, uint8_t* out, size_t size) {
    const char* alphabet = base58Alphabet;
    std::memset(out, 0, size);
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const auto code = (*it).GetValue();
        const char* digit = code != 0 && code < 0x80 ? std::strchr(alphabet, static_cast<int>(code)) : nullptr;
        if (!digit) return false;
        // out = out * 58 + digit, from the least significant byte up.
        unsigned carry = static_cast<unsigned>(digit - alphabet);
        for (size_t i = size; i-- > 0;) {
            carry += out[i] * 58u;
            out[i] = static_cast<uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        if (carry != 0) return false;
    }
    return true;
}

bool decodeTetherlyAddress(const wxString& text, std::array<uint8_t, 16>& id, std::array<uint8_t, 4>& pin) {
    const int dash = text.Find('-');
    if (dash == wxNOT_FOUND) return false;
    return decodeBase58(text.Left(dash), id.data(), id.size()) &&
           decodeBase58(text.Mid(dash + 1), pin.data(), pin.size());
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
