#include "discovery/LiteLookupService.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/Application.h"
#include "resources/Catalogue.h"
#include "base/EventBus.h"
#include "discovery/MdnsParser.h"
#include "link/TCPTransport.h"

std::atomic<bool> LiteLookupService::announceSearch{false};

namespace {

constexpr uint16_t mdnsPort = 5353;
constexpr uint32_t mdnsGroup = 0xE00000FB;  // 224.0.0.251
constexpr std::size_t maxSockets = 32;
constexpr std::size_t receiveBufferSize = 8192;
constexpr int waitMs = 1000;
constexpr int waitSliceMs = 100;

// The pass's sockets, closed whichever way the pass ends.
class SocketSet {
public:
    SocketSet() = default;
    SocketSet(const SocketSet&) = delete;
    SocketSet& operator=(const SocketSet&) = delete;
    ~SocketSet() { closeAll(); }
    void closeAll() {
        for (const pollfd& p : fds) ::close(p.fd);
        fds.clear();
    }
    void add(int fd) { fds.push_back(pollfd{fd, POLLIN, 0}); }
    std::vector<pollfd> fds;
};

void setIntOption(int fd, int level, int option, int value) {
    // Failures only cost a little robustness; the socket still works.
    (void)setsockopt(fd, level, option, &value, sizeof value);
}

// A socket that has joined the mDNS group on the interface with address
// `interfaceAddress` (network order), or -1.
int openClientSocket(in_addr interfaceAddress, bool multicastResponse) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    setIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    setIntOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(mdnsGroup);
    membership.imr_interface = interfaceAddress;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        ::close(fd);
        return -1;
    }
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(multicastResponse ? mdnsPort : 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False when the interface list cannot be had.
bool openClientSockets(bool multicastResponse, SocketSet& sockets) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (const ifaddrs* a = list; a && sockets.fds.size() < maxSockets; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        // A down interface cannot carry the question.
        if (!(a->ifa_flags & IFF_UP)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        // Multicast does not leave the host through the loopback range.
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        const int fd = openClientSocket(address, multicastResponse);
        if (fd >= 0) sockets.add(fd);
    }
    freeifaddrs(list);
    return true;
}

wxString textFromBytes(const std::string& bytes) {
    // Servers write UTF-8; a key cut inside a character, or one in some
    // other encoding, still names the server byte for byte.
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty()) text = wxString::From8BitData(bytes.data(), bytes.size());
    return text;
}

}  // namespace

LiteLookupService::LiteLookupService(Application& app, wxEvtHandler* bus, const wxString& name,
                                     const wxString& description, const wxString& serviceType, bool preferIPv6,
                                     bool autoFindDefault)
    : LookupService(app, bus, name, description),
      serviceType(serviceType),
      serviceTypeUtf8(serviceType.utf8_string()),
      // The count is kept in one byte: out-of-range values are clamped, not
      // wrapped, so 256 does not turn into a pass without a single wait.
      lookupTimeout(static_cast<uint8_t>(std::clamp(app.configReadInt("/General/BonjourLookupTimeout", 4), 1, 255))),
      preferIPv6(preferIPv6),
      autoFindDefault(autoFindDefault) {
    bus->Bind(wxEVT_THREAD, &LiteLookupService::handleAnnounceSearch, this, EVT_ABORT_AUTOFIND_QUERY);
    if (app.configReadBool("/General/AutoFind", autoFindDefault)) start();
}

LiteLookupService::~LiteLookupService() {
    // The pass uses this object's fields: it must be gone before they are.
    MutexLock lock(runMutex);
    runThread.stopAndJoin();
}

void LiteLookupService::unbindEvents() {
    bus->Unbind(wxEVT_THREAD, &LiteLookupService::handleAnnounceSearch, this, EVT_ABORT_AUTOFIND_QUERY);
    LookupService::unbindEvents();
}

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
    if (!app.configReadBool("/General/AutoFind", autoFindDefault)) return;
    MutexLock lock(runMutex);
    if (stopped) return;
    runThread.stopAndJoin();
    startBrowseThread();
}

void LiteLookupService::startBrowseThread() {
    // WorkerThread::start clears the stop flag before the thread exists.
    runThread.start([this](WorkerThread& self) { browseThreadRoutine(self); });
}

void LiteLookupService::browseThreadRoutine(const WorkerThread& self) {
    if (announceSearch.load()) bus::postString(EVT_SET_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));

    const bool multicastResponse = app.configReadBool("/General/AutoFindMulticastResponse", false);
    SocketSet sockets;
    if (!openClientSockets(multicastResponse, sockets)) {
        wxLogMessage("Unable to get interface addresses for quering mDNS");
        return;
    }
    if (sockets.fds.empty()) return;

    const std::string questionName = mdnsQuestionName(serviceTypeUtf8);
    // Answers to a socket on the mDNS port may come by multicast; any other
    // port can only be answered directly.
    const std::vector<uint8_t> query = buildMdnsQuery(serviceTypeUtf8, !multicastResponse);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = htonl(mdnsGroup);
    group.sin_port = htons(mdnsPort);
    for (const pollfd& p : sockets.fds)
        (void)sendto(p.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);

    std::vector<uint8_t> buffer(receiveBufferSize);
    unsigned idle = 0;
    for (;;) {
        // One wait of up to a second, in short slices so that a stop (which
        // the main thread waits for) is seen at once.
        int ready = 0;
        for (int slept = 0; slept < waitMs && ready <= 0 && !self.stopRequested(); slept += waitSliceMs) {
            for (pollfd& p : sockets.fds) p.revents = 0;
            ready = poll(sockets.fds.data(), sockets.fds.size(), waitSliceMs);
        }
        if (self.stopRequested()) break;
        if (ready <= 0) {
            // The count is not reset by answers: a pass ends after
            // lookupTimeout quiet seconds in all.
            if (++idle >= lookupTimeout) break;
        } else {
            for (const pollfd& p : sockets.fds) {
                if (!(p.revents & (POLLIN | POLLERR))) continue;
                const ssize_t n = recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0) continue;
                MdnsAnswerRecord record;
                parseMdnsDatagram(buffer.data(), static_cast<std::size_t>(n), record);
                const std::optional<MdnsServerReport> found = decideMdnsReport(record, questionName, preferIPv6);
                if (!found) continue;
                reportServer(std::make_unique<TCPTransport>(-1, &app, textFromBytes(found->host), found->port,
                                                            found->useSSL),
                             textFromBytes(found->key));
            }
        }
        if (self.stopRequested()) break;
    }
    sockets.closeAll();
    if (announceSearch.exchange(false)) bus::postString(EVT_SET_STATUS_TEXT, wxString());
}
