// Texts that name a server in local commands: "host[:port]" (IPv6 hosts in
// brackets) and Tetherly addresses.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

constexpr int defaultServerPort = 7575;

// 21 to 29 characters, no ":" and no ".", exactly one "-".
bool isTetherlyAddress(const wxString& text);

// Base58 (Bitcoin alphabet) text of `size` bytes: one "1" per leading zero
// byte, then the rest read as one big-endian number. Writes the text and its
// NUL into `out` when `capacity` bytes hold them; otherwise fails and, when
// `needed` is given, tells the size that would do (NUL included).
bool encodeBase58(const uint8_t* data, size_t size, char* out, size_t capacity, size_t* needed = nullptr);
// The same as a string (never fails).
wxString base58Text(const uint8_t* data, size_t size);
inline bool encodeTetherlyId(const std::array<uint8_t, 16>& id, char* out, size_t capacity, size_t* needed = nullptr) {
    return encodeBase58(id.data(), id.size(), out, capacity, needed);
}
inline bool encodeTetherlyPin(const std::array<uint8_t, 4>& pin, char* out, size_t capacity, size_t* needed = nullptr) {
    return encodeBase58(pin.data(), pin.size(), out, capacity, needed);
}

// Base58 (Bitcoin alphabet) text of a number `size` bytes wide, stored
// big-endian into `out`. Fails on a character outside the alphabet or a value
// that does not fit; an empty text, or one of "1" only, gives zero bytes.
bool decodeBase58(const wxString& text, uint8_t* out, size_t size);

// A Tetherly address "<identifier>-<PIN>" into its 16 and 4 bytes; false
// when it has no "-" or either part does not decode.
bool decodeTetherlyAddress(const wxString& text, std::array<uint8_t, 16>& id, std::array<uint8_t, 4>& pin);

// Splits at the port colon; the port is 7575 when none is given. The port is
// read like the C library's atoi (no range check).
void splitHostPort(const wxString& text, wxString& host, int& port);
