// User-visible texts: the message catalogue compiled into the executable and
// the lookup of a key in the current language.
#pragma once

#include <wx/string.h>

// The decoded content of the embedded file with exactly this name
// (case-sensitive); empty when there is none.
wxString embeddedFile(const wxString& name);

// The whole text of the embedded "language.txt", built before main runs and
// never changed afterwards, so any thread may read it.
extern const wxString catalogueText;

// The text of `key` in the block of `tag` within `catalogue`, or empty. Only
// the block's own lines are searched: the first line without "=" ends it.
wxString lookupCatalogueIn(const wxString& catalogue, const wxString& key, const wxString& tag);

// The same lookup in catalogueText.
wxString lookupCatalogue(const wxString& key, const wxString& tag);

// The language tag translate() tries first; empty until start-up sets it.
wxString currentLanguage();
void setCurrentLanguage(const wxString& tag);

// The text for `key` in the current language, else in "EN-US", else the key
// itself. Callable from any thread.
wxString translate(const wxString& key);
