// Servers listed by Tetherly address in "/Settings/ManualHubs", met through
// the rendezvous service: every cycle starts one bounded rendezvous attempt
// per listed server that is not connected, and a met server is reported with
// the framing made on the punched UDP socket. Also keeps this client's own
// Tetherly identity in the configuration.
#pragma once

#include <wx/string.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "discovery/LookupService.h"
#include "discovery/rendezvous/RendezvousClient.h"

class TetherlyRendezvousConnectionAvailablePayload;

// Whether a connection of the connection manager is logged in to the Tetherly
// server with this identifier (its login acknowledgement says so).
using TetherlyConnectedCheck = std::function<bool(const std::array<uint8_t, 16>&)>;

struct TetherlyTimings {
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds cycle{9000};
    std::chrono::milliseconds attemptLimit{7000};
    std::chrono::milliseconds registerRetry{10000};
    uint8_t keepAliveSeconds = 10;
};

class TetherlyLookupService : public LookupService {
public:
    TetherlyLookupService(Settings& settings, wxEvtHandler* bus, TetherlyConnectedCheck connected = {},
                          TetherlyTimings timings = {});
    ~TetherlyLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override {}

    void handleAddTetherlyAddress(wxThreadEvent& event);
    void handleRemoveTetherlyAddress(wxThreadEvent& event);
    void handlePeerReady(wxThreadEvent& event);

    // The list after adding or removing one address, as the handlers write it.
    static wxString listWith(const wxString& list, const wxString& address);
    static wxString listWithout(const wxString& list, const wxString& address, bool& removed);
    // An address for the log: the PIN part replaced by "*".
    static wxString maskedAddress(const wxString& address);

    const rendezvous::TetherlyId& ownId() const { return ownTetherlyId; }
    const rendezvous::TetherlyPin& ownPin() const { return ownTetherlyPin; }
    // Attempts started so far (for tests).
    unsigned attemptsStarted() const { return startedAttempts.load(); }

protected:
    // Makes the framing that carries the server protocol over the punched
    // path; it takes `peer.socket` out. Null when none can be made (the
    // socket is then closed here).
    virtual std::unique_ptr<Framing> createFraming(const wxString& host, int port, bool useTls,
                                                   const TetherlyRendezvousConnectionAvailablePayload& peer);

private:
    class Attempt;

    void loadTetherlyId();
    void getUuid(rendezvous::TetherlyId& id);
    void refreshThreadRoutine(WorkerThread& self);
    void startAttempt(const rendezvous::TetherlyId& id, const rendezvous::TetherlyPin& pin);
    // Joins the attempts that ended (all of them with `all`, asking them to
    // end first).
    void reapAttempts(bool all) EXCLUDES(attemptsLock);
    // What the rendezvous attempts report (on their threads).
    void tetherlyRendezvous_wrongPin(const rendezvous::TetherlyId& id, const rendezvous::TetherlyPin& pin);
    static void tetherlyRendezvous_logWriter(const std::string& text);

    const TetherlyConnectedCheck connected;
    const TetherlyTimings timings;
    const wxString hostName;
    const wxString port;
    RandomSource random;

    // Written by start while the refresh thread is not running.
    rendezvous::TetherlyId ownTetherlyId{};
    rendezvous::TetherlyPin ownTetherlyPin{};

    Mutex attemptsLock;
    std::list<std::unique_ptr<Attempt>> attempts GUARDED_BY(attemptsLock);
    std::atomic<unsigned> startedAttempts{0};
    bool idleLogged = false;  // main thread
};
