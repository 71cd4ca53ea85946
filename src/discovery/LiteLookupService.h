// Finds servers on the local network by multicast DNS service discovery: a
// pass sends one PTR question for the service type on every IPv4 interface
// and reports each answering server, until a number of quiet seconds passed.
// Passes run on the lookup's worker thread: one when started, one more on
// every refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "discovery/LookupService.h"

class LiteLookupService : public LookupService {
public:
    // `serviceType` is "_kxusb._tcp" or "_ssl_kxusb._tcp". `autoFindDefault`
    // is the value of "/General/AutoFind" when the configuration has none
    // (the application's auto-find flag). Starts at once when auto-find is on.
    LiteLookupService(Settings& settings, wxEvtHandler* bus, const wxString& name, const wxString& description,
                      const wxString& serviceType, bool preferIPv6, bool autoFindDefault);
    ~LiteLookupService() override;

    void unbindEvents() override;
    void start() override EXCLUDES(runMutex);
    void stop() override EXCLUDES(runMutex);
    void refresh() override EXCLUDES(runMutex);

    void handleAnnounceSearch(wxThreadEvent& event);

    uint8_t getLookupTimeout() const { return lookupTimeout; }

    // Shared by every browser: the next pass shows that it is searching.
    static std::atomic<bool> announceSearch;

    // Servers found here, of both browsers, logged in or not: at most
    // `connectingPerAnswerer` from what one host answered, at most
    // `maxConnecting` in all. Each holds its place from its offer until its
    // stream is gone (its connection's threads have ended). When all places
    // are taken, the host holding the most gives up its longest waiting
    // one, else its server that logged in last, unless the newcomer's own
    // host holds the most; a newcomer whose host holds its share waits for
    // the next pass, and an answer naming a server that holds a place and
    // has logged in is not offered again.
    static constexpr int maxConnecting = 32;
    static constexpr int connectingPerAnswerer = 8;
    // Servers found here holding a place now, in all or from the answers of
    // the host at `answerer` (its address as text); for tests.
    static int heldServers(const std::string& answerer = std::string());

private:
    class CountedStream;
    struct Places;
    void startBrowseThread() REQUIRES(runMutex);
    void browseThreadRoutine(const WorkerThread& self);

    const wxString serviceType;
    const std::string serviceTypeUtf8;
    // Quiet one-second waits after which a pass ends.
    const uint8_t lookupTimeout;
    const bool preferIPv6;
    const bool autoFindDefault;
};
