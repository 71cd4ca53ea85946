// Texts a server sends "in the local encoding". Nearly every server sends
// UTF-8 whatever this process's locale says, so that is tried first; the C
// library's character encoding (the LC_CTYPE the process took from its
// environment at start) comes next, and bytes that neither reads are shown
// escaped. Bytes never become an empty text.
#pragma once

#include <wx/string.h>

#include <cstddef>

namespace wire {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isUtf8(const char* data, size_t length);

// UTF-8 when the bytes are valid UTF-8, else the local encoding, else the
// bytes with each one beyond ASCII written "\xNN" (two lower-case hex
// digits).
wxString localText(const char* data, size_t length);

}  // namespace wire
