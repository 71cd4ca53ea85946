#include "state/AutoUseRules.h"

#include "base/Application.h"
#include "state/ConfigKeys.h"

namespace {

bool ruleOn(Application& application, const wxString& key) {
    wxString value;
    return application.configReadString(key, value) && value == "1";
}

}  // namespace

AutoUseRules readAutoUseRules(Application& application, const wxString& serverText, uint16_t idProduct,
                              uint16_t idVendor, uint32_t address) {
    AutoUseRules rules;
    rules.all = ruleOn(application, configkeys::autoUseAll);
    if (const auto keys = configkeys::autoUseKeys(serverText, idProduct, idVendor, address)) {
        rules.server = ruleOn(application, keys->server);
        rules.devicePort = ruleOn(application, keys->devicePort);
        rules.device = ruleOn(application, keys->device);
        rules.port = ruleOn(application, keys->port);
    }
    return rules;
}
