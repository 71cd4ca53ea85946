/*
 * Answers whether any auto-use rule is on for one device by reading each key through the
 * application's configuration, where only the exact value "1" counts; the all-devices rule is
 * checked first.
 */
#include "state/AutoUseCover.h"

#include "base/Application.h"
#include "state/ConfigKeys.h"

namespace {

bool ruleOn(Application& application, const wxString& key) {
    wxString value;
    return application.configReadString(key, value) && value == "1";
}

}  // namespace

bool autoUseRuleCovers(Application& application, const wxString& serverText, uint16_t idProduct, uint16_t idVendor,
                       uint32_t address) {
    if (ruleOn(application, configkeys::autoUseAll)) return true;
    const auto keys = configkeys::autoUseKeys(serverText, idProduct, idVendor, address);
    // No keys for this server text: only the all-devices rule could have covered it.
    if (!keys) return false;
    for (const wxString* key : {&keys->devicePort, &keys->device, &keys->port, &keys->server})
        if (ruleOn(application, *key)) return true;
    return false;
}
