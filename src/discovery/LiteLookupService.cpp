#include "discovery/LiteLookupService.h"
#include "base/SettingKeys.h"

#include <netinet/in.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "base/PeerLog.h"
#include "base/Settings.h"
#include "discovery/MdnsParser.h"
#include "discovery/ReverseLookupService.h"
#include "events/EventBus.h"
#include "link/TcpStream.h"
#include "link/TlsStream.h"
#include "os/Fd.h"
#include "os/Net.h"
#include "os/Socket.h"
#include "os/Waker.h"
#include "resources/Catalogue.h"

std::atomic<bool> LiteLookupService::announceSearch{false};

// The places of the servers found here, shared by both browsers and by the
// streams handed on, which may outlive a browser. A place is held from the
// offer until the stream is gone: a connection's stream goes once its
// threads have ended, an offer nobody took at once.
struct LiteLookupService::Places {
    struct Entry {
        CountedStream* stream;
        // The address of the host whose answer named it, and what it named.
        std::string answerer;
        wxString key;
        wxString host;
        int port;
        std::chrono::steady_clock::time_point since;
        // When its login was accepted.
        std::chrono::steady_clock::time_point loggedInAt;
        // Still before its login.
        bool waiting;
    };
    Mutex lock;
    std::list<Entry> held GUARDED_BY(lock);

    static const std::shared_ptr<Places>& shared() {
        static const std::shared_ptr<Places> places = std::make_shared<Places>();
        return places;
    }
    enum class Taken { place, alreadyHeld, none };
    // Takes a place for `stream`, unless the server it names (its key,
    // address and port) holds one and has logged in, or there is none for
    // its answerer.
    Taken take(CountedStream& stream, const std::string& answerer, const wxString& key) EXCLUDES(lock);
    void release(const CountedStream* stream) EXCLUDES(lock) {
        MutexLock guard(lock);
        held.remove_if([&](const Entry& e) { return e.stream == stream; });
    }
    void loggedIn(const CountedStream* stream) EXCLUDES(lock) {
        MutexLock guard(lock);
        for (Entry& e : held) {
            if (e.stream != stream) continue;
            e.waiting = false;
            e.loggedInAt = std::chrono::steady_clock::now();
        }
    }
};

// A found server's stream, which holds its place for as long as it exists.
class LiteLookupService::CountedStream final : public TcpStream {
public:
    CountedStream(const wxString& host, int port) : TcpStream(-1, host, port), places(Places::shared()) {}
    ~CountedStream() override { places->release(this); }
    void loggedIn() { places->loggedIn(this); }

private:
    const std::shared_ptr<Places> places;
};

LiteLookupService::Places::Taken LiteLookupService::Places::take(CountedStream& stream, const std::string& answerer,
                                                                 const wxString& key) {
    MutexLock guard(lock);
    std::map<std::string, int> counts;
    for (const Entry& e : held) {
        // Its server has logged in already: an offer of it again would
        // only be dropped, perhaps after closing another server to make room.
        if (!e.waiting && e.key == key && e.host == stream.host && e.port == stream.port) return Taken::alreadyHeld;
        ++counts[e.answerer];
    }
    const int own = counts[answerer];
    if (own >= connectingPerAnswerer) return Taken::none;
    if (held.size() >= static_cast<size_t>(maxConnecting)) {
        // The host holding the most gives up its longest waiting one, else
        // its server that logged in last.
        int most = 0;
        for (const auto& [host, count] : counts)
            if (host != answerer) most = std::max(most, count);
        if (own >= most) return Taken::none;
        auto chosen = held.end();
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (counts[it->answerer] != most) continue;
            const bool better = chosen == held.end() || (it->waiting && !chosen->waiting) ||
                                (it->waiting && chosen->waiting && it->since < chosen->since) ||
                                (!it->waiting && !chosen->waiting && it->loggedInAt > chosen->loggedInAt);
            if (better) chosen = it;
        }
        // It stops counting now; its connection ends once the close
        // reaches it.
        chosen->stream->close();
        held.erase(chosen);
    }
    const auto now = std::chrono::steady_clock::now();
    held.push_back(Entry{&stream, answerer, key, stream.host, stream.port, now, {}, true});
    return Taken::place;
}

int LiteLookupService::heldServers(const std::string& answerer) {
    const std::shared_ptr<Places>& places = Places::shared();
    MutexLock guard(places->lock);
    if (answerer.empty()) return static_cast<int>(places->held.size());
    int count = 0;
    for (const Places::Entry& e : places->held) count += e.answerer == answerer;
    return count;
}

namespace {

constexpr uint16_t mdnsPort = 5353;
constexpr uint32_t mdnsGroup = 0xE00000FB;  // 224.0.0.251
constexpr std::size_t maxSockets = 32;
constexpr std::size_t receiveBufferSize = 8192;
constexpr std::chrono::milliseconds quietWait{1000};
// Longest single poll when no waker could be made: a stop is then seen
// after at most this long.
constexpr std::chrono::milliseconds fallbackSlice{100};

// The pass's sockets, closed whichever way the pass ends.
class SocketSet {
public:
    SocketSet() = default;
    SocketSet(const SocketSet&) = delete;
    SocketSet& operator=(const SocketSet&) = delete;
    ~SocketSet() { closeAll(); }
    void closeAll() {
        for (const pollfd& p : fds) os::closeFd(p.fd);
        fds.clear();
    }
    void add(os::Fd fd) { fds.push_back(pollfd{fd.release(), POLLIN, 0}); }
    std::vector<pollfd> fds;
};

// A socket that has joined the mDNS group on the interface with address
// `interfaceAddress` (network order), or none.
os::Fd openClientSocket(in_addr interfaceAddress, bool multicastResponse) {
    os::UdpOptions options;
    options.address.s_addr = htonl(INADDR_ANY);
    options.port = multicastResponse ? mdnsPort : 0;
    options.reuseAddress = true;
    options.reusePort = true;
    options.nonBlocking = true;
    options.joinGroup = true;
    options.group.s_addr = htonl(mdnsGroup);
    options.interface = interfaceAddress;
    return std::move(os::openUdp(options).fd);
}

// False when the interface list cannot be had; `interfaces` gets it.
bool openClientSockets(bool multicastResponse, SocketSet& sockets, std::vector<os::InterfaceAddress>& interfaces) {
    if (!os::ipv4Interfaces(interfaces)) return false;
    for (const os::InterfaceAddress& a : interfaces) {
        if (sockets.fds.size() >= maxSockets) break;
        // A down interface cannot carry the question.
        if (!a.up) continue;
        // Multicast does not leave the host through the loopback range.
        if ((ntohl(a.address.s_addr) >> 24) == 127) continue;
        os::Fd fd = openClientSocket(a.address, multicastResponse);
        if (fd.valid()) sockets.add(std::move(fd));
    }
    return true;
}

// Whether `host` names an address this client must never be sent to by an
// answer from `answerer`: a broadcast address of one of its networks, its
// own reverse ports, or (answered by another host) a loopback address.
bool refusedAddress(const std::string& host, int port, const os::IpAddress& answerer,
                    const std::vector<os::InterfaceAddress>& interfaces) {
    const os::IpAddress a = os::parseAddress(host);
    const uint8_t* v4 = a.length == 4 ? a.bytes
                        : (a.length == 16 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a.bytes)))
                            ? a.bytes + 12
                            : nullptr;
    if (v4)
        for (const os::InterfaceAddress& i : interfaces)
            if (i.broadcast.s_addr != 0 && std::memcmp(&i.broadcast, v4, 4) == 0) return true;
    const bool loopback = v4 ? v4[0] == 127 : IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(a.bytes));
    if (loopback && !os::isOwnAddress(answerer)) return true;
    return ReverseLookupService::listensOn(port) && os::isOwnAddress(a);
}

wxString textFromBytes(const std::string& bytes) {
    // Servers write UTF-8; a key cut inside a character, or one in some
    // other encoding, still names the server byte for byte.
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) text = wxString::From8BitData(bytes.data(), bytes.size());
    return text;
}

}  // namespace

LiteLookupService::LiteLookupService(Settings& settings, wxEvtHandler* bus, const wxString& name,
                                     const wxString& description, const wxString& serviceType, bool preferIPv6,
                                     bool autoFindDefault)
    : LookupService(settings, bus, name, description),
      serviceType(serviceType),
      serviceTypeUtf8(serviceType.utf8_string()),
      // The count is kept in one byte: out-of-range values are clamped, not
      // wrapped, so 256 does not turn into a pass without a single wait.
      lookupTimeout(static_cast<uint8_t>(std::clamp(settings.readInt(settingkeys::bonjourLookupTimeout, 4), 1, 255))),
      preferIPv6(preferIPv6),
      autoFindDefault(autoFindDefault) {
    subscription.add(bus, EVT_ABORT_AUTOFIND_QUERY, &LiteLookupService::handleAnnounceSearch, this);
    if (settings.readBool(settingkeys::autoFind, autoFindDefault)) start();
}

LiteLookupService::~LiteLookupService() {
    // The pass uses this object's fields: it must be gone before they are.
    MutexLock lock(runMutex);
    runThread.stopAndJoin();
}

void LiteLookupService::unbindEvents() { LookupService::unbindEvents(); }

void LiteLookupService::handleAnnounceSearch(wxThreadEvent& event) {
    event.Skip();  // every browser sees it; the flag is shared anyway
    announceSearch.store(true);
}

void LiteLookupService::start() {
    MutexLock lock(runMutex);
    if (!stopped) return;
    startBrowseThread();
    stopped = false;
    wxLogMessage("%s", wxString("Auto-find (") + name + ") on");
}

void LiteLookupService::stop() {
    MutexLock lock(runMutex);
    if (stopped) return;
    runThread.stopAndJoin();
    wxLogMessage("%s", wxString("Auto-find (") + name + ") stopped");
    stopped = true;
}

void LiteLookupService::refresh() {
    if (!settings.readBool(settingkeys::autoFind, autoFindDefault)) return;
    MutexLock lock(runMutex);
    if (stopped) return;
    runThread.stopAndJoin();
    startBrowseThread();
}

void LiteLookupService::startBrowseThread() {
    // WorkerThread::start clears the stop flag before the thread exists.
    if (!runThread.start("kx-dnssd-browse", [this](WorkerThread& self) { browseThreadRoutine(self); })) {
        const int err = errno;
        wxLogError("Cannot start the DNS-SD browse thread, error %d (%s)", err, wxString(std::strerror(err)));
    }
}

void LiteLookupService::browseThreadRoutine(const WorkerThread& self) {
    if (announceSearch.load()) bus::postString(EVT_SET_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));

    const bool multicastResponse = settings.readBool(settingkeys::autoFindMulticastResponse, false);
    SocketSet sockets;
    std::vector<os::InterfaceAddress> interfaces;
    if (!openClientSockets(multicastResponse, sockets, interfaces)) {
        wxLogMessage("Unable to get interface addresses for quering mDNS");
        return;
    }
    if (sockets.fds.empty()) return;

    const std::string questionName = mdnsQuestionName(serviceTypeUtf8);
    // Answers to a socket on the mDNS port may come by multicast; any other
    // port can only be answered directly.
    const std::vector<uint8_t> query = buildMdnsQuery(serviceTypeUtf8, !multicastResponse);
    sockaddr_in groupAddress{};
    groupAddress.sin_family = AF_INET;
    groupAddress.sin_addr.s_addr = htonl(mdnsGroup);
    groupAddress.sin_port = htons(mdnsPort);
    const os::SocketAddress group(groupAddress);
    for (const pollfd& p : sockets.fds) (void)os::sendTo(p.fd, query.data(), query.size(), group);

    // The sockets and, last, the thread's waker: a stop or refresh (which
    // the main thread waits for) ends the wait at once.
    const os::Waker& waker = self.waker();
    std::vector<pollfd> waitSet = sockets.fds;
    waitSet.push_back(pollfd{waker.valid() ? waker.get() : -1, POLLIN, 0});
    const size_t socketCount = sockets.fds.size();

    std::vector<uint8_t> buffer(receiveBufferSize);
    unsigned idle = 0;
    // Answers naming an address refused, and servers left for a later pass
    // for want of a place: said once at the end of the pass.
    unsigned badAddresses = 0, noPlace = 0;
    for (;;) {
        // One wait of up to a second by the clock; a signal does not shorten it.
        const os::Deadline end = os::deadlineIn(quietWait);
        os::WaitResult waited = os::WaitResult::TimedOut;
        while (!self.stopRequested()) {
            waited = os::waitForAny(waitSet.data(), waitSet.size(),
                                    waker.valid() ? end : std::min(end, os::deadlineIn(fallbackSlice)));
            if (waited != os::WaitResult::TimedOut || os::Clock::now() >= end) break;
        }
        if (self.stopRequested() || waitSet.back().revents) break;
        if (waited != os::WaitResult::Ready) {
            // The count is not reset by answers: a pass ends after
            // lookupTimeout quiet seconds in all.
            if (++idle >= lookupTimeout) break;
        } else {
            for (size_t i = 0; i < socketCount; ++i) {
                const pollfd& p = waitSet[i];
                if (!(p.revents & (POLLIN | POLLERR))) continue;
                os::SocketAddress from;
                const os::IoResult got =
                    os::receiveFrom(p.fd, buffer.data(), buffer.size(), 0, from, nullptr, os::noWait);
                if (!got.ok() || got.done == 0) continue;
                MdnsAnswerRecord record;
                parseMdnsDatagram(buffer.data(), got.done, record);
                const std::optional<MdnsServerReport> found = decideMdnsReport(record, questionName, preferIPv6);
                if (!found) continue;
                const os::NumericName answererName = os::numericName(from);
                const os::IpAddress answerer = os::parseAddress(answererName.host);
                // What the answer makes the client log counts against the
                // host that sent it.
                const peerlog::Scope logScope(peerlog::forSource(peerlog::sourceKey(answererName.host)));
                if (answerer.length == 0 || refusedAddress(found->host, found->port, answerer, interfaces)) {
                    ++badAddresses;
                    continue;
                }
                const wxString host = textFromBytes(found->host);
                const wxString key = textFromBytes(found->key);
                auto counted = std::make_unique<CountedStream>(host, found->port);
                const Places::Taken taken = Places::shared()->take(*counted, answererName.host, key);
                if (taken != Places::Taken::place) {
                    noPlace += taken == Places::Taken::none;
                    continue;
                }
                CountedStream* const own = counted.get();
                std::unique_ptr<ByteStream> stream;
                if (found->useTls)
                    stream = std::make_unique<TlsStream>(&settings, std::move(counted), host, found->port);
                else
                    stream = std::move(counted);
                auto framing =
                    std::make_unique<Framing>(&settings, std::move(stream), host, found->port, found->useTls);
                framing->onLoggedIn = [own] { own->loggedIn(); };
                reportServer(std::move(framing), key, LookupKeyKind::serverSerial);
            }
        }
        if (self.stopRequested()) break;
    }
    sockets.closeAll();
    if (badAddresses)
        wxLogMessage("Auto-find (%s): %u answers naming a broadcast, loopback or own address dropped", name,
                     badAddresses);
    if (noPlace)
        wxLogMessage(
            "Auto-find (%s): %u servers not tried: the servers found here hold every place of their host or "
            "in all",
            name, noPlace);
    if (announceSearch.exchange(false)) bus::postString(EVT_SET_STATUS_TEXT, wxString());
}
