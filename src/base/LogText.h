// How a text looks in the log: every record is one line, with control
// characters written escaped, C-style. Kept here, below the folders that
// embed peers' texts in records, so they can measure a text the way the log
// will write it.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

namespace logtext {

// Control characters: C0 and DEL, the C1 controls (0x9B opens a terminal
// escape as ESC "[" does), the Unicode line and paragraph separators; and
// what no UTF-8 can carry (surrogates, values past U+10FFFF), which would
// otherwise empty the whole record on its way out.
bool needsEscape(uint32_t c);

// Appends `c`, C-style escaped when it needs it ("\n", "\r", "\t", "\x1b",
// "\u0085", "\U0011ffff").
void appendEscaped(wxString& out, uint32_t c);

// How many UTF-8 bytes `c` takes in the log, escaped when it needs it.
size_t escapedBytes(uint32_t c);

// `text` with every character that needs it escaped, not cut: how replies
// to local commands show a peer's text, the same way the log writes it.
wxString escapedControls(const wxString& text);

// What marks a text cut short.
constexpr const char* cutMark = "[cut]";

// `text` as it is when its escaped form takes at most `maxBytes` UTF-8
// bytes; else its longest front part (whole characters) that does, followed
// by cutMark. Nothing is escaped here: the log target does that.
wxString cutEscaped(const wxString& text, size_t maxBytes);

}  // namespace logtext
