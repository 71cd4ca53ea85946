// Control characters in a text, written C-style ("\n", "\r", "\t", "\x1b",
// "\u0085", "\u2028"), so that a text a peer chose can neither break a line
// nor drive a terminal wherever it is shown: the log and the replies to
// local commands write them the same way. Backslashes are left as they are.
#pragma once

#include <wx/string.h>

// C0 and DEL, the C1 controls (0x9B opens a terminal escape as ESC "[" does),
// the Unicode line and paragraph separators; and what no UTF-8 can carry
// (surrogates, values past U+10FFFF), which would otherwise empty the whole
// text on its way out.
bool needsEscape(wxUniChar::value_type c);

// Appends `c`, C-style escaped when it needs it.
void appendEscaped(wxString& out, wxUniChar::value_type c);

// `text` with every character that needs it escaped; not cut.
wxString escapedControls(const wxString& text);
