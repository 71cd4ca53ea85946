// The lookup services the client runs, in their fixed order: "Bonjour",
// "Bonjour SSL", "Manual", "Reverse", "SSLReverse", "Tetherly Lookup".
#pragma once

#include <wx/event.h>

#include "base/Settings.h"
#include "discovery/TetherlyLookupService.h"
#include "link/ServerLookup.h"

// `tetherlyConnected` tells the Tetherly lookup which servers need no meeting.
LookupRegistry createLookupRegistry(Settings& settings, wxEvtHandler* bus, bool preferIPv6, bool autoFind,
                                    TetherlyConnectedCheck tetherlyConnected = {});
