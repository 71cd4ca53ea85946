/*
 * Finds servers through a rendezvous service rather than by address. A refresh thread rereads the
 * manual hub list from the settings each cycle, takes the entries that are Tetherly addresses (a
 * base58 id and PIN joined by a dash), and starts an Attempt for each one whose server is not
 * already connected. An Attempt runs a bounded rendezvous client on its own thread; when the
 * client punches a path, it posts the socket and addresses on the bus, and handlePeerReady turns
 * them into a framing reported like any found server. Add and remove events edit the comma list in
 * the settings, and a wrong-PIN answer posts such a removal; start loads or makes the own id and
 * PIN, and stop joins the refresh thread before ending every attempt.
 */
#include "discovery/TetherlyLookupService.h"
#include "base/SettingKeys.h"

#include <unistd.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/PeerLog.h"
#include "base/ServerAddress.h"
#include "base/Settings.h"
#include "discovery/TetherlyStream.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "link/Framing.h"
#include "os/Fd.h"
#include "os/Net.h"

using rendezvous::TetherlyId;
using rendezvous::TetherlyPin;

namespace {

// True also for size 0; used to turn away all-zero ids and PINs.
bool allZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The text fits its field of the rendezvous client, else it stays empty
// (and registration then fails).
std::string utf8Within(const wxString& text, size_t limit) {
    // The limit counts UTF-8 bytes, not characters, and a text over it is dropped whole rather
    // than cut short.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return utf8.length() <= limit ? std::string(utf8.data(), utf8.length()) : std::string();
}

}  // namespace

// One bounded rendezvous attempt for one listed server, on its own thread.
class TetherlyLookupService::Attempt : public rendezvous::RendezvousListener {
public:
    // The client gets this object as its listener and the owner's random source. The peer log is
    // keyed by the rendezvous host, not by the server asked for.
    Attempt(TetherlyLookupService& owner, const TetherlyId& peer, const TetherlyPin& pin,
            rendezvous::RendezvousOptions options)
        : owner(owner),
          peerId(peer),
          peerPin(pin),
          // What the rendezvous service's answers make the client log counts against it.
          peerLog(peerlog::forSource(peerlog::sourceKey(wxString::FromUTF8(options.host.c_str())))),
          client(std::move(options), *this, owner.random) {}
    // Joining here means routine has finished before any member it uses is destroyed.
    ~Attempt() override { end(); }

    // False when the thread cannot start; startAttempt then reads errno for the log.
    bool begin() {
        return thread.start("kx-tetherly-try", [this](WorkerThread& self) { routine(self); });
    }
    // Set only after routine has joined the client, so reapAttempts ends only attempts whose
    // client is already gone.
    bool over() const { return ended.load(); }
    // The notify happens under the lock that routine holds while it checks the stop request, so
    // the wake-up cannot fall between that check and its wait.
    void end() EXCLUDES(lock) {
        thread.requestStop();
        {
            MutexLock guard(lock);
            signal.notifyAll();
        }
        thread.join();
    }

    // Only an answer about the address this attempt asked for may remove
    // it; one that names any other address is not about this question.
    void wrongPin(const TetherlyId& id, const TetherlyPin& pin) override {
        const peerlog::Scope logScope(peerLog);
        if (id == peerId && pin == peerPin)
            owner.tetherlyRendezvous_wrongPin(id, pin);
        else
            wxLogMessage("A wrong-PIN answer that names another address than the one asked for is ignored");
    }
    void log(const std::string& text) override {
        const peerlog::Scope logScope(peerLog);
        tetherlyRendezvous_logWriter(text);
    }
    // Once registered with the service, ask it for the one listed server this attempt is for.
    void registered(rendezvous::RendezvousClient& c) override { c.requestPeer(peerId, peerPin); }
    // Lets routine stop waiting before its deadline.
    void disconnected() override EXCLUDES(lock) {
        MutexLock guard(lock);
        finished = true;
        signal.notifyAll();
    }
    // Runs on the client's thread; everything goes to the bus thread through the payload.
    void connectionAvailable(rendezvous::PunchedPath& link) override {
        const peerlog::Scope logScope(peerLog);
        TetherlyRendezvousConnectionAvailablePayload ready;
        ready.socket = Handover::of(std::make_unique<os::Fd>(link.socket));
        // The descriptor now belongs to the handover; -1 marks that the link no longer holds it.
        link.socket = -1;
        // Each copy takes exactly the size of the payload's address field.
        std::memcpy(ready.peerAddress.data(), &link.peerAddress, ready.peerAddress.size());
        std::memcpy(ready.localAddress.data(), &link.localAddress, ready.localAddress.size());
        ready.peerId = link.peerId;
        ready.ownKey = link.ownKey;
        ready.peerKey = link.peerKey;
        // strnlen keeps the read inside the buffer even when an identity fills it with no
        // terminator.
        ready.identity = wxString::FromUTF8(link.identity.data(), strnlen(link.identity.data(), link.identity.size()));
        ready.role = link.role;
        bus::post(EVT_TETHERLY_CONNECTION_AVAILABLE, ready);
    }
    const char* roleText() override { return "client"; }
    void registrationResult(const rendezvous::Token&, uint8_t) override {}

private:
    // Waits until the service disconnects, a stop is requested, or attemptLimit passes (waitUntil
    // returns false on timeout). When client.start fails there is no wait. Either way the client
    // is stopped and joined before ended is set.
    void routine(WorkerThread& self) EXCLUDES(lock) {
        if (client.start()) {
            const auto deadline = std::chrono::steady_clock::now() + owner.timings.attemptLimit;
            MutexLock guard(lock);
            while (!finished && !self.stopRequested())
                if (!signal.waitUntil(lock, deadline)) break;
        }
        client.requestStop();
        client.join();
        ended = true;
    }

    TetherlyLookupService& owner;
    const TetherlyId peerId;
    const TetherlyPin peerPin;
    const std::shared_ptr<PeerLog> peerLog;
    rendezvous::RendezvousClient client;
    Mutex lock;
    CondVar signal;
    bool finished GUARDED_BY(lock) = false;
    std::atomic<bool> ended{false};
    WorkerThread thread;  // last: joined before the members it uses go
};

// Host and port are read once here (port "443" when unset), so a later change of those settings is
// not seen by this object.
TetherlyLookupService::TetherlyLookupService(Settings& settings, wxEvtHandler* bus, TetherlyConnectedCheck connected,
                                             TetherlyTimings timings)
    : LookupService(settings, bus, "Tetherly Lookup", "Easily finds USB servers wherever they are"),
      connected(std::move(connected)),
      timings(timings),
      hostName(settings.readString(settingkeys::tetherlyHostname, wxEmptyString)),
      port(settings.readString(settingkeys::tetherlyPort, "443")) {
    subscription.add(bus, EVT_ADD_TETHERLY_HUB, &TetherlyLookupService::handleAddTetherlyAddress, this);
    subscription.add(bus, EVT_REMOVE_TETHERLY_HUB, &TetherlyLookupService::handleRemoveTetherlyAddress, this);
    subscription.add(bus, EVT_TETHERLY_CONNECTION_AVAILABLE, &TetherlyLookupService::handlePeerReady, this);
    if (random.seedError() != 0)
        tetherlyRendezvous_logWriter("Error " + std::to_string(random.seedError()) + " initializing entropy");
    // Started last, after the subscriptions, so the connection event is bound before any attempt
    // can post it.
    start();
}

TetherlyLookupService::~TetherlyLookupService() { unbindEvents(); }

// The threads stop before the base class unbinds the bus handlers.
void TetherlyLookupService::unbindEvents() {
    stop();
    LookupService::unbindEvents();
}

// A second start while the thread runs does nothing. Without a host name, the message is logged
// once per object and no thread starts.
void TetherlyLookupService::start() {
    MutexLock guard(runMutex);
    if (runThread.running()) return;
    if (hostName.empty()) {
        // No service address is built in: without the setting there is no
        // one to meet servers through.
        if (!idleLogged)
            wxLogMessage(
                "No Tetherly rendezvous service is set (/Transport/TetherlyHostname): "
                "Tetherly addresses are not looked up");
        idleLogged = true;
        return;
    }
    // Loaded before the thread starts, as every attempt sends the own id and PIN.
    loadTetherlyId();
    stopped = false;
    if (!runThread.start("kx-tetherly", [this](WorkerThread& self) { refreshThreadRoutine(self); })) {
        const int err = errno;
        wxLogError("Cannot start the Tetherly refresh thread, error %d (%s)", err, wxString(std::strerror(err)));
    }
}

// The stopped flag makes a repeated stop return at once. Only after the refresh thread is joined
// are all attempts, running or not, ended, outside runMutex.
void TetherlyLookupService::stop() {
    {
        MutexLock guard(runMutex);
        if (stopped) return;
        stopped = true;
        runThread.stopAndJoin();
    }
    // The refresh thread is gone, so no attempt starts any more.
    reapAttempts(true);
}

// Reads 36 characters of the kernel's random UUID text. Each pair of hex digits gives one byte and
// dashes are skipped, so a standard UUID text gives 16 bytes. If the read fails, a pair is not
// hex, or the id is not filled, the id is made of random bytes instead.
void TetherlyLookupService::getUuid(TetherlyId& id) {
    char text[36];
    FILE* file = std::fopen("/proc/sys/kernel/random/uuid", "r");
    bool ok = false;
    if (!file) {
        wxLogMessage("Error opening uuid generator");
    } else {
        ok = std::fread(text, 1, sizeof text, file) == sizeof text;
        std::fclose(file);
        if (!ok) wxLogMessage("Error obtaining generated uuid");
    }
    TetherlyId parsed{};
    size_t filled = 0;
    for (size_t i = 0; ok && i + 1 < sizeof text && filled < parsed.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        unsigned value = 0;
        // The text has no terminator; the two-character copy gives sscanf one.
        if (std::sscanf(std::string(text + i, 2).c_str(), "%2x", &value) != 1) break;
        parsed[filled++] = static_cast<uint8_t>(value);
        i += 2;
    }
    if (filled == parsed.size()) {
        id = parsed;
        return;
    }
    // Never an all-zero identifier: random bytes instead.
    do {
        random.fill(id.data(), id.size());
    } while (allZero(id.data(), id.size()));
}

// Stored id and PIN are base58 text. An empty or undecodable value is replaced by a new one that
// is written back, so later starts reuse it.
void TetherlyLookupService::loadTetherlyId() {
    bool makeId = true;
    const wxString idText = settings.readString(settingkeys::tetherlyId, wxEmptyString);
    if (!idText.empty()) {
        makeId = !decodeBase58(idText, ownTetherlyId.data(), ownTetherlyId.size());
        if (makeId) wxLogError("Cannot decode your tetherlyId, regenerating...");
    }
    if (makeId) {
        getUuid(ownTetherlyId);
        settings.writeString(settingkeys::tetherlyId, base58Text(ownTetherlyId.data(), ownTetherlyId.size()));
    }
    bool makePin = true;
    const wxString pinText = settings.readString(settingkeys::tetherlyPin, wxEmptyString);
    if (!pinText.empty()) {
        makePin = !decodeBase58(pinText, ownTetherlyPin.data(), ownTetherlyPin.size());
        if (makePin) wxLogError("Cannot decode your tetherlyPin, regenerating...");
    }
    if (makePin) {
        // A failed fill zeroes the PIN, which the loop turns away, so it retries until a fill
        // gives a non-zero PIN.
        do {
            if (!random.fill(ownTetherlyPin.data(), ownTetherlyPin.size())) ownTetherlyPin.fill(0);
        } while (allZero(ownTetherlyPin.data(), ownTetherlyPin.size()));
        settings.writeString(settingkeys::tetherlyPin, base58Text(ownTetherlyPin.data(), ownTetherlyPin.size()));
    }
}

// Returns as soon as a sleep is cut short by a stop. The list is reread each cycle, so edits made
// by the add and remove events apply on the next cycle.
void TetherlyLookupService::refreshThreadRoutine(WorkerThread& self) {
    if (!self.sleepFor(timings.firstDelay)) return;
    while (!self.stopRequested()) {
        reapAttempts(false);
        wxStringTokenizer entries(settings.readString(settingkeys::manualHubs, wxEmptyString), ",");
        while (entries.HasMoreTokens() && !self.stopRequested()) {
            const wxString entry = entries.GetNextToken();
            // The same list also holds entries of other kinds, skipped here.
            if (!isTetherlyAddress(entry)) continue;
            // The id is the text before the first dash, the PIN everything after it.
            const int dash = entry.Find('-');
            const wxString idText = entry.Left(dash), pinText = entry.Mid(dash + 1);
            TetherlyId id{};
            TetherlyPin pin{};
            if (!decodeBase58(idText, id.data(), id.size())) {
                wxLogMessage("Tetherly failed to decode '%s'", idText);
                continue;
            }
            // Checked before the PIN is decoded: a server already connected gets no attempt.
            if (connected && connected(id)) continue;
            if (!decodeBase58(pinText, pin.data(), pin.size())) {
                // The PIN is logged as asterisks of the same length.
                wxLogMessage("Tetherly failed to decode '%s'", wxString('*', pinText.length()));
                continue;
            }
            startAttempt(id, pin);
        }
        if (!self.sleepFor(timings.cycle)) return;
    }
}

void TetherlyLookupService::startAttempt(const TetherlyId& id, const TetherlyPin& pin) {
    rendezvous::RendezvousOptions options;
    // 254 bytes for the host and 8 for the port; a longer text becomes empty.
    options.host = utf8Within(hostName, 254);
    options.port = utf8Within(port, 8);
    options.ownId = ownTetherlyId;
    options.ownPin = ownTetherlyPin;
    options.mode = 0;
    options.keepAliveSeconds = timings.keepAliveSeconds;
    options.expectedPeer = id;
    options.registerRetry = timings.registerRetry;
    // The attempt is kept only when its thread starts, so a failed start leaves nothing to reap.
    auto attempt = std::make_unique<Attempt>(*this, id, pin, std::move(options));
    if (!attempt->begin()) {
        // Tried again next cycle, like a failed attempt.
        const int err = errno;
        wxLogMessage("Cannot start a Tetherly rendezvous attempt, error %d (%s)", err, wxString(std::strerror(err)));
        return;
    }
    ++startedAttempts;
    MutexLock guard(attemptsLock);
    attempts.push_back(std::move(attempt));
}

// With all false, only attempts whose routine has ended are taken, so their end returns quickly;
// with all true, running ones are stopped too.
void TetherlyLookupService::reapAttempts(bool all) {
    std::list<std::unique_ptr<Attempt>> done;
    {
        MutexLock guard(attemptsLock);
        for (auto it = attempts.begin(); it != attempts.end();) {
            if (all || (*it)->over()) {
                done.push_back(std::move(*it));
                it = attempts.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& attempt : done) attempt->end();  // outside the lock: joins
}

void TetherlyLookupService::tetherlyRendezvous_logWriter(const std::string& text) {
    wxLogMessage("%s", wxString::FromUTF8(text.c_str()));
}

// When encoding fails, nothing is removed. The removal event is handled by
// handleRemoveTetherlyAddress, so the address drops out of the list and is not tried on the next
// cycle.
void TetherlyLookupService::tetherlyRendezvous_wrongPin(const TetherlyId& id, const TetherlyPin& pin) {
    char idText[30], pinText[20];
    if (!encodeTetherlyId(id, idText, sizeof idText)) {
        wxLogMessage("Cannot encode peerTetherlyId on wrongPin!");
        return;
    }
    if (!encodeTetherlyPin(pin, pinText, sizeof pinText)) {
        wxLogMessage("Cannot encode peerTetherlyPin on wrongPin!");
        return;
    }
    const wxString address = wxString::Format("%s-%s", idText, pinText);
    wxLogMessage("%s is no longer a valid Tetherly address, removing...", maskedAddress(address));
    StringPayload removal;
    removal.string = address;
    bus::post(EVT_REMOVE_TETHERLY_HUB, removal);
}

// Masks everything after the first dash: "abc-1234" gives "abc-****"; text with no dash is
// returned as it is.
wxString TetherlyLookupService::maskedAddress(const wxString& address) {
    const int dash = address.Find('-');
    if (dash == wxNOT_FOUND) return address;
    return address.Left(dash + 1) + wxString('*', address.length() - static_cast<size_t>(dash) - 1);
}

// Find is a substring test, so an address already found anywhere in the list leaves it unchanged.
// Otherwise it is appended: "a,b" with "c" gives "a,b,c", and an empty list gives "c".
wxString TetherlyLookupService::listWith(const wxString& list, const wxString& address) {
    if (list.Find(address) != wxNOT_FOUND) return list;
    return list.empty() ? address : list + "," + address;
}

// Every equal entry is removed, and empty entries are dropped only when something is removed:
// "x,,y,x" without "x" gives "y". An empty address never matches, and with no match the list comes
// back untouched.
wxString TetherlyLookupService::listWithout(const wxString& list, const wxString& address, bool& removed) {
    // Whole entries only: an address is also a part of longer entries (a
    // longer PIN, a host name that starts with it).
    wxString kept;
    removed = false;
    wxStringTokenizer items(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens()) {
        const wxString item = items.GetNextToken();
        if (!address.empty() && item == address) {
            removed = true;
            continue;
        }
        if (item.empty()) continue;
        if (!kept.empty()) kept += ",";
        kept += item;
    }
    return removed ? kept : list;
}

void TetherlyLookupService::handleAddTetherlyAddress(wxThreadEvent& event) {
    // Skip lets other handlers of the same event see it too.
    event.Skip();
    StringPayload address;
    if (!bus::extract(event, address, "handleAddTetherlyAddress")) return;
    const wxString list = settings.readString(settingkeys::manualHubs, wxEmptyString);
    const wxString updated = listWith(list, address.string);
    if (updated != list) settings.writeString(settingkeys::manualHubs, updated);
}

void TetherlyLookupService::handleRemoveTetherlyAddress(wxThreadEvent& event) {
    event.Skip();
    StringPayload address;
    if (!bus::extract(event, address, "handleRemoveTetherlyAddress")) return;
    bool removed = false;
    const wxString updated =
        listWithout(settings.readString(settingkeys::manualHubs, wxEmptyString), address.string, removed);
    if (removed) settings.writeString(settingkeys::manualHubs, updated);
}

// An empty or wrong payload is ignored.
void TetherlyLookupService::handlePeerReady(wxThreadEvent& event) {
    TetherlyRendezvousConnectionAvailablePayload peer;
    if (!bus::extract(event, peer, "handlePeerReady")) return;
    // A path that arrives after the stop is nobody's: its socket goes.
    if (isStopped()) {
        peer.socket.take<os::Fd>();
        return;
    }
    // The punched path is IPv4: its numeric host and port name the server.
    const os::SocketAddress address(reinterpret_cast<const sockaddr*>(peer.peerAddress.data()),
                                    static_cast<socklen_t>(peer.peerAddress.size()));
    const std::string host = os::addressText(address);
    // The stream itself warns when the link runs without TLS.
    const bool useTls = !settings.readString(settingkeys::sslCaFile, wxEmptyString).empty();
    // TLS is chosen by whether a CA file is set. A null framing reports nothing.
    std::unique_ptr<Framing> framing =
        createFraming(wxString::FromAscii(host.c_str()), os::addressPort(address), useTls, peer);
    if (framing) reportServer(std::move(framing), peer.identity, LookupKeyKind::tetherlyIdentity);
}

// Host, port and TLS choice are not used. The socket is taken out of the handover and released
// into the context, or -1 when the handover holds none; the framing is named by the peer id in
// base58.
std::unique_ptr<Framing> TetherlyLookupService::createFraming(
    const wxString&, int, bool, const TetherlyRendezvousConnectionAvailablePayload& peer) {
    PeerLinkContext context;
    static_assert(sizeof context.localAddress <= sizeof peer.localAddress, "socket address sizes");
    std::memcpy(&context.localAddress, peer.localAddress.data(), sizeof context.localAddress);
    std::memcpy(&context.peerAddress, peer.peerAddress.data(), sizeof context.peerAddress);
    const std::unique_ptr<os::Fd> socket = peer.socket.take<os::Fd>();
    context.socket = socket ? socket->release() : -1;
    context.peerTetherlyId = peer.peerId;
    context.role = peer.role;
    return makeTetherlyFraming(&settings, context, base58Text(peer.peerId.data(), peer.peerId.size()));
}
