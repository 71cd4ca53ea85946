#include "state/AutoUseRules.h"

#include "base/Application.h"
#include "state/ConfigKeys.h"

bool autoUseRuleOn(Application& application, const wxString& key) {
    wxString value;
    return application.configReadString(key, value) && value == "1";
}

AutoUseRules readAutoUseRules(Application& application, const wxString& serverText, uint16_t idProduct,
                              uint16_t idVendor, uint32_t address) {
    AutoUseRules rules;
    rules.all = autoUseRuleOn(application, configkeys::autoUseAll);
    if (const auto keys = configkeys::autoUseKeys(serverText, idProduct, idVendor, address)) {
        rules.server = autoUseRuleOn(application, keys->server);
        rules.devicePort = autoUseRuleOn(application, keys->devicePort);
        rules.device = autoUseRuleOn(application, keys->device);
        rules.port = autoUseRuleOn(application, keys->port);
    }
    return rules;
}
