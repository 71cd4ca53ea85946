// The auto-use rules that cover one device, read in one place for every
// question asked of them: whether to use a device by itself, whom to blame
// for a failed automatic use, what LIST and the client state show, and
// whether a server's own wish to have a device used may be honoured.
#pragma once

#include <wx/string.h>

#include <cstdint>

class Settings;

// A rule is on when its value is exactly "1"; the rules that name a server
// whose text makes no key read as off.
struct AutoUseRules {
    bool all = false;
    bool server = false;
    bool devicePort = false;
    bool device = false;
    bool port = false;
    bool any() const { return all || server || devicePort || device || port; }
};

// Whether the rule stored under `key` is on (exactly "1"). The file matches
// names regardless of case, so the rule of server "ABC" is what a read of
// server "abc"'s key finds: a rule stored under another spelling of `key`
// is another server's and reads as off here, said once.
bool autoUseRuleOn(Settings& settings, const wxString& key);

// Whether the configuration holds `key` under another spelling (another
// server's rule, which a write of `key` would change); said once.
bool autoUseKeyTaken(Settings& settings, const wxString& key);

// `serverText` is the server's qualified name, as the rules store it.
AutoUseRules readAutoUseRules(Settings& settings, const wxString& serverText, uint16_t idProduct, uint16_t idVendor,
                              uint32_t address);
