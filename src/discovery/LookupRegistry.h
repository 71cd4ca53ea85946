// The lookup services the client runs, in their fixed order: "Bonjour",
// "Bonjour SSL", "Manual", "Reverse", "SSLReverse", "Tetherly Lookup".
#pragma once

#include <wx/event.h>

#include "base/Application.h"
#include "link/ServerLookup.h"

LookupRegistry createLookupRegistry(Application& app, wxEvtHandler* bus, bool preferIPv6, bool autoFind);
