// Whether a local auto-use rule already covers a device: the one question a
// server's own wish to have a device used is measured against.
#pragma once

#include <wx/string.h>

#include <cstdint>

class Application;

// True when the rule for every device, or one of the device's four rules
// (device on its port, device, port, server), is on (its value exactly "1").
// `serverText` is the server's qualified name, as the rules store it.
bool autoUseRuleCovers(Application& application, const wxString& serverText, uint16_t idProduct, uint16_t idVendor,
                       uint32_t address);
