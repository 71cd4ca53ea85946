#include "state/AutoUseRules.h"

#include <wx/log.h>

#include <set>

#include "base/Application.h"
#include "base/Mutex.h"
#include "state/ConfigKeys.h"

namespace {

bool firstReport(const wxString& key) {
    static configkeys::ReportedOnce reported;
    return reported.first(key);
}

}  // namespace

bool autoUseKeyTaken(Application& application, const wxString& key) {
    wxString stored;
    if (!application.configStoredKey(key, stored) || stored == key) return false;
    // Keys hold no control character: configkeys refuses such server texts.
    if (firstReport(key))
        wxLogWarning("%s", "Auto-use rule \"" + key + "\" refused: the configuration holds \"" + stored +
                               "\" in its place, which it cannot tell apart from it");
    return true;
}

bool autoUseRuleOn(Application& application, const wxString& key) {
    wxString value;
    if (!application.configReadString(key, value) || value != "1") return false;
    // No server's rule is ever stored as the rule for every server (the
    // rules of a server named "All" in any case are refused), so that one
    // is read as the file has it.
    return key == configkeys::autoUseAll || !autoUseKeyTaken(application, key);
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
