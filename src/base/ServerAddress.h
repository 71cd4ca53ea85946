// Texts that name a server in local commands: "host[:port]" (IPv6 hosts in
// brackets) and Tetherly addresses.
#pragma once

#include <wx/string.h>

constexpr int defaultServerPort = 7575;

// 21 to 29 characters, no ":" and no ".", exactly one "-".
bool isTetherlyAddress(const wxString& text);

// Splits at the port colon; the port is 7575 when none is given. The port is
// read like the C library's atoi (no range check).
void splitHostPort(const wxString& text, wxString& host, int& port);
