#include "state/AutoUseRules.h"

#include <wx/log.h>

#include <set>

#include "base/Mutex.h"
#include "base/Settings.h"
#include "state/ConfigKeys.h"

namespace {

bool firstReport(const wxString& key) {
    static configkeys::ReportedOnce reported;
    return reported.first(key);
}

}  // namespace

bool autoUseKeyTaken(Settings& settings, const wxString& key) {
    wxString stored;
    if (!settings.storedKey(key, stored) || stored == key) return false;
    // Keys hold no control character: configkeys refuses such server texts.
    if (firstReport(key))
        wxLogWarning("%s", "Auto-use rule \"" + key + "\" refused: the configuration holds \"" + stored +
                               "\" in its place, which it cannot tell apart from it");
    return true;
}

bool autoUseRuleOn(Settings& settings, const wxString& key) {
    wxString value;
    if (!settings.readString(key, value) || value != "1") return false;
    // No server's rule is ever stored as the rule for every server (the
    // rules of a server named "All" in any case are refused), so that one
    // is read as the file has it.
    return key == configkeys::autoUseAll || !autoUseKeyTaken(settings, key);
}

AutoUseRules readAutoUseRules(Settings& settings, const wxString& serverText, uint16_t idProduct, uint16_t idVendor,
                              uint32_t address) {
    AutoUseRules rules;
    rules.all = autoUseRuleOn(settings, configkeys::autoUseAll);
    if (const auto keys = configkeys::autoUseKeys(serverText, idProduct, idVendor, address)) {
        rules.server = autoUseRuleOn(settings, keys->server);
        rules.devicePort = autoUseRuleOn(settings, keys->devicePort);
        rules.device = autoUseRuleOn(settings, keys->device);
        rules.port = autoUseRuleOn(settings, keys->port);
    }
    return rules;
}
