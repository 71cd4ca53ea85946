// Saved device passwords: the readable list of (key, password) pairs and its
// protected form in the configuration. The configuration holds the list
// encrypted (AES-256-GCM) under a random key kept in a private file of its
// own beside the configuration file, so a copy of the configuration alone
// reveals no password. Each pair remembers the server identity it was
// confirmed under, so that it is never sent to another server that happens
// to carry the same name.
#pragma once

#include <wx/string.h>

#include <optional>
#include <vector>

namespace passwords {

struct Entry {
    wxString key;  // "<qualified server name>.<address>"
    wxString password;
    wxString identity;  // whom it was confirmed with; empty for pairs read from a plain list
};

using List = std::vector<Entry>;

// Whether a stored value is in protected form (a plain list is not).
bool isProtected(const wxString& stored);

// The readable list of a stored value: a plain "key,password,..." list, or
// the protected form opened with the key in `keyFile`. Nothing when the
// protected form cannot be opened (no key, another key, damaged); `why` says
// which.
std::optional<List> read(const wxString& stored, const wxString& keyFile, wxString& why);

// The protected form of `list` (the empty text for an empty list), making the
// key file when there is none yet. Nothing when no key can be had; `why`
// says why. The text holds no "$", "\\" or ",".
std::optional<wxString> protect(const List& list, const wxString& keyFile, wxString& why);

// List operations. A pair's key and password may not hold ",".
bool storable(const wxString& key, const wxString& password);
// The first pair with this key: its password when it may go to a server
// known by `identity` (a pair confirmed elsewhere does not), else "".
wxString find(const List& list, const wxString& key, const wxString& identity);
// Replaces the pair with this key, or appends one. False (and nothing
// changed) when the pair is not storable or is already there as it is.
bool store(List& list, const wxString& key, const wxString& password, const wxString& identity);
// Removes the first pair with this key; false when there is none.
bool forget(List& list, const wxString& key);

}  // namespace passwords
