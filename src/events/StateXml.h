// Value forms of the client-state document that the connection and device
// records write themselves into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/string.h>

// Standard base64 ("=" filled to a multiple of four characters) of `size`
// bytes, written NUL-terminated into `out`, which holds
// base64Length(size) + 1 characters.
constexpr size_t base64Length(size_t size) { return (size + 2) / 3 * 4; }
void base64Encode(const uint8_t* bytes, size_t size, char* out);

// The base64 text of a fixed-size byte field, without touching the heap.
template <size_t N>
std::array<char, base64Length(N) + 1> base64Of(const std::array<uint8_t, N>& bytes) {
    std::array<char, base64Length(N) + 1> text;
    base64Encode(bytes.data(), N, text.data());
    return text;
}

// 24 characters for the identifiers.
inline std::array<char, 25> base64Of16Bytes(const std::array<uint8_t, 16>& bytes) { return base64Of(bytes); }

// "YYYY-MM-DDTHH:MM:SS" of a connection's connectedTime. That value is
// taken as local seconds (the UTC count plus the zone's offset at that
// moment), so its calendar reading without a further zone shift is the
// local time of connecting. The empty text for 0 (not connected yet), -1
// (no time) and values beyond the calendar.
wxString connectedTimeText(int64_t localSeconds);

// The UTF-8 form of a text for the document, which must stay well-formed
// XML 1.0 and harmless on a terminal whatever a peer named its devices:
// control characters are written escaped as the log writes them ("\x1b",
// "\n", "\u2028"), and the other characters XML forbids (U+FFFE, U+FFFF)
// become U+FFFD.
std::string xmlText(const wxString& text);
