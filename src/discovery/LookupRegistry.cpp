/*
 * Builds the client's lookup services in one fixed order from the same settings and bus. The two
 * Bonjour lookups start themselves when auto-find is on. The two reverse lookups are started here
 * only when their own setting is on, before they are moved into the list.
 */
#include "discovery/LookupRegistry.h"
#include "base/SettingKeys.h"

#include "discovery/LiteLookupService.h"
#include "discovery/LookupService.h"
#include "discovery/ManualLookupService.h"
#include "discovery/ReverseLookupService.h"
#include "discovery/TetherlyLookupService.h"

LookupRegistry createLookupRegistry(Settings& settings, wxEvtHandler* bus, bool preferIPv6, bool autoFind,
                                    TetherlyConnectedCheck tetherlyConnected) {
    LookupRegistry lookups;
    lookups.push_back(
        std::make_unique<LiteLookupService>(settings, bus, "Bonjour", "Bonjour", "_kxusb._tcp", preferIPv6, autoFind));
    lookups.push_back(std::make_unique<LiteLookupService>(settings, bus, "Bonjour SSL", "Bonjour SSL",
                                                          "_ssl_kxusb._tcp", preferIPv6, autoFind));
    lookups.push_back(std::make_unique<ManualLookupService>(settings, bus));
    auto reverse = std::make_unique<ReverseLookupService>(settings, bus, preferIPv6);
    // Both reverse lookups stay off when their setting is missing, since the default passed is
    // false.
    if (settings.readBool(settingkeys::reverseLookup, false)) reverse->start();
    lookups.push_back(std::move(reverse));
    auto sslReverse = std::make_unique<TlsReverseLookupService>(settings, bus, preferIPv6);
    if (settings.readBool(settingkeys::sslReverseLookup, false)) sslReverse->start();
    lookups.push_back(std::move(sslReverse));
    // The check is moved in, so the caller's copy is left empty.
    lookups.push_back(std::make_unique<TetherlyLookupService>(settings, bus, std::move(tetherlyConnected)));
    return lookups;
}
