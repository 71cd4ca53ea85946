#include "discovery/LookupRegistry.h"

#include "discovery/LiteLookupService.h"
#include "discovery/LookupService.h"
#include "discovery/ManualLookupService.h"
#include "discovery/ReverseLookupService.h"
#include "discovery/TetherlyLookupService.h"

LookupRegistry createLookupRegistry(Application& app, wxEvtHandler* bus, bool preferIPv6, bool autoFind,
                                    TetherlyConnectedCheck tetherlyConnected) {
    LookupRegistry lookups;
    lookups.push_back(
        std::make_unique<LiteLookupService>(app, bus, "Bonjour", "Bonjour", "_kxusb._tcp", preferIPv6, autoFind));
    lookups.push_back(std::make_unique<LiteLookupService>(app, bus, "Bonjour SSL", "Bonjour SSL", "_ssl_kxusb._tcp",
                                                          preferIPv6, autoFind));
    lookups.push_back(std::make_unique<ManualLookupService>(app, bus));
    auto reverse = std::make_unique<ReverseLookupService>(app, bus, preferIPv6);
    if (app.configReadBool("/General/ReverseLookup", false)) reverse->start();
    lookups.push_back(std::move(reverse));
    auto sslReverse = std::make_unique<TlsReverseLookupService>(app, bus, preferIPv6);
    if (app.configReadBool("/General/SSLReverseLookup", false)) sslReverse->start();
    lookups.push_back(std::move(sslReverse));
    lookups.push_back(std::make_unique<TetherlyLookupService>(app, bus, std::move(tetherlyConnected)));
    return lookups;
}
