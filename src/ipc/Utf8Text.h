// Text from bytes that a local caller sent: whatever arrives is shown back as
// closely as possible instead of vanishing when it is not valid UTF-8.
#pragma once

#include <wx/string.h>

#include <cstddef>

// Decodes UTF-8; every ill-formed sequence (stray or truncated bytes,
// overlong forms, surrogates, values above U+10FFFF) becomes one U+FFFD per
// maximal ill-formed part, as Unicode recommends, and decoding goes on.
wxString decodeUtf8Lenient(const char* data, size_t length);

// Whether the bytes are well-formed UTF-8 throughout.
bool isWellFormedUtf8(const char* data, size_t length);
