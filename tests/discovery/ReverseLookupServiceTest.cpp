// The listeners for servers that connect in: what they accept and report,
// how they start and stop, and the connection manager with reverse
// connections, against real test servers connecting in over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/ConnectionStates.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "discovery/LookupRegistry.h"
#include "discovery/ReverseLookupService.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/ConnectionManager.h"
#include "link/TcpStream.h"
#include "os/Fd.h"
#include "os/Socket.h"
#include "support/EventRecorder.h"
#include "support/ShutdownChainStub.h"
#include "support/TempSettings.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

sockaddr_storage peerAddress(const char* text) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1)
        storage.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) == 1)
        storage.ss_family = AF_INET6;
    return storage;
}

TEST(ReverseAllowList, MatchesAddressesAndRanges) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"", "192.0.2.7", true},
        {"  ", "2001:db8::1", true},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"10.0.0.0/8, 192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.0/25", "192.0.2.200", false},
        {"192.0.2.0/25", "192.0.2.100", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},      // IPv4 peer on a dual-stack socket
        {"::ffff:127.0.0.0/104", "127.1.2.3", true},  // mapped range
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        {"2001:db8::/32", "192.0.2.7", false},
        {"::1", "::1", true},
        {"bogus, 10.0.0.0/99, 192.0.2.7/x", "192.0.2.7", false},
        {"bogus,192.0.2.7", "192.0.2.7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
        const sockaddr_storage peer = peerAddress(c.peer);
        ASSERT_NE(peer.ss_family, 0);
        EXPECT_EQ(ReverseLookupService::peerAllowed(c.list, reinterpret_cast<const sockaddr*>(&peer)), c.allowed);
    }
}

// Whether a TCP connect to the port on 127.0.0.1 succeeds.
bool portOpen(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    os::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return os::connectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                   os::deadlineIn(kWait), nullptr)
        .ok();
}

// A connected TCP socket to the port on 127.0.0.1; invalid on failure.
os::Fd connectTo(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    os::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!os::connectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                 os::deadlineIn(kWait), nullptr)
             .ok())
        fd.reset();
    return fd;
}

// A connected TCP socket to the port on 127.0.0.1 from `source`, another
// loopback address; invalid on failure.
os::Fd connectFrom(int port, const char* source) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, source, &own.sin_addr);
    os::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) return os::Fd();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!os::connectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                 os::deadlineIn(kWait), nullptr)
             .ok())
        fd.reset();
    return fd;
}

// "127.0.0.<2 + i>": a source address of its own for each i.
std::string sourceAddress(int i) {
    return "127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
}

// Whether the peer closed the socket (end of stream or reset); false while
// it is open, without waiting. What the peer sent (a TLS hello) is read and
// dropped on the way.
bool closedByPeer(int fd) {
    char bytes[4096];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t r = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (r == 0) return true;
        if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

// The listeners alone: what they report, and their run state.
class ReverseListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        temp.emplace("kxreverse");
        settings = &temp->settings();
        settings->writeInt("/General/ReverseLookupPort", 0);
        settings->writeInt("/General/SSLReverseLookupPort", 0);
    }
    void TearDown() override {
        for (ReverseLookupService* l : {plain.get(), tls.get()}) {
            if (!l) continue;
            l->stop();
            l->unbindEvents();
        }
        // Offers still queued own their transports: let them go here.
        ASSERT_TRUE(testapp::settle());
        plain.reset();
        tls.reset();
        temp.reset();
    }
    void make(bool preferIPv6) {
        plain = std::make_unique<ReverseLookupService>(*settings, testapp::bus(), preferIPv6);
        tls = std::make_unique<TlsReverseLookupService>(*settings, testapp::bus(), preferIPv6);
    }
    void control(const char* name, unsigned action) {
        LookupStateControlEvent c;
        c.name = name;
        c.action = action;
        bus::post(EVT_LOOKUP_STATE_CONTROL, c);
        ASSERT_TRUE(testapp::settle());
    }
    bool waitListening(const ReverseLookupService& l) {
        return testapp::pumpUntil([&] { return l.listeningPort() != 0; }, kWait);
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    std::unique_ptr<ReverseLookupService> plain, tls;
    kxtest::EventRecorder recorder{{EVT_LOOKUP_STATE_CHANGE}};
};

TEST_F(ReverseListenerTest, ControlEventsStartAndStopOnlyTheNamedListener) {
    make(false);
    EXPECT_TRUE(plain->isStopped());
    EXPECT_TRUE(tls->isStopped());
    control("SSLReverse", 0);
    EXPECT_TRUE(plain->isStopped());
    EXPECT_FALSE(tls->isStopped());
    ASSERT_TRUE(waitListening(*tls));
    const int port = tls->listeningPort();
    control("SSLReverse", 0);  // a second start makes no second listener
    EXPECT_EQ(tls->listeningPort(), port);
    control("", 2);  // refresh changes nothing
    control("SSLReverse", 3);
    EXPECT_EQ(tls->listeningPort(), port);
    EXPECT_TRUE(portOpen(port));

    control("SSLReverse", 1);
    EXPECT_TRUE(tls->isStopped());
    EXPECT_EQ(tls->listeningPort(), 0);
    EXPECT_FALSE(portOpen(port));
    control("SSLReverse", 1);  // stopping a stopped one returns at once
    control("Reverse", 0);
    EXPECT_FALSE(plain->isStopped());
    ASSERT_TRUE(waitListening(*plain));
}

TEST_F(ReverseListenerTest, AcceptedPeersAreReportedByTheirAddress) {
    struct Case {
        bool preferIPv6;
        const char* host;
        const char* suffix;
    };
    const Case cases[] = {
        {false, "127.0.0.1", " "},
        // An IPv4 peer on the dual-stack socket keeps its lower-case prefix.
        {true, "::ffff:127.0.0.1", " (IPv6 dual-stack)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        testapp::LogCapture log;
        recorder.clear();
        make(c.preferIPv6);
        plain->start();
        tls->start();
        ASSERT_TRUE(waitListening(*plain));
        ASSERT_TRUE(waitListening(*tls));
        for (const ReverseLookupService* l : {plain.get(), tls.get()}) {
            const bool ssl = l == tls.get();
            os::Fd client = connectTo(l->listeningPort());
            ASSERT_TRUE(client.valid());
            sockaddr_in own{};
            socklen_t length = sizeof own;
            ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length), 0);
            if (ssl) {
                // Not offered, nor said to have come, before its handshake
                // is made.
                ASSERT_TRUE(testapp::pumpUntil([&] { return l->peersTakenIn() == 1; }, kWait));
                EXPECT_EQ(recorder.count(EVT_LOOKUP_STATE_CHANGE), 1u);
                continue;
            }
            ASSERT_TRUE(recorder.waitForCount(EVT_LOOKUP_STATE_CHANGE, 1, kWait));
            const LookupStateChangePayload offer =
                recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE).back();
            ASSERT_NE(offer.framing.get<Framing>(), nullptr);
            const Framing& t = *offer.framing.get<Framing>();
            EXPECT_EQ(offer.key, c.host);
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, ntohs(own.sin_port));
            EXPECT_FALSE(t.secure);
            EXPECT_FALSE(t.needsConnect());
            EXPECT_EQ(offer.lookupName, l->name);
        }
        // The TLS client never speaks: its handshake is closed with the
        // listener, which stops at once.
        const wxString plainPort = wxString::Format("%d", plain->listeningPort());
        const wxString tlsPort = wxString::Format("%d", tls->listeningPort());
        plain->stop();
        tls->stop();
        ASSERT_TRUE(testapp::settle());
        EXPECT_TRUE(log.contains("ReverseLookupService listening on port " + plainPort + c.suffix));
        EXPECT_TRUE(log.contains("SSLReverseLookupService listening on port " + tlsPort + c.suffix));
        EXPECT_TRUE(log.contains(wxString("Reverse connection from ") + c.host + " port"));
        EXPECT_FALSE(log.contains(wxString("SSL reverse connection from ") + c.host + " port"));
        // Without a CA file its handshake cannot start: said once, in full.
        EXPECT_EQ(log.count("You must specify the SSLCAFile"), 1);
        EXPECT_TRUE(log.contains("ReverseLookupService stopped"));
        EXPECT_TRUE(log.contains("SSLReverseLookupService stopped"));
        plain->unbindEvents();
        tls->unbindEvents();
        ASSERT_TRUE(testapp::settle());
        plain.reset();
        tls.reset();
    }
}

TEST_F(ReverseListenerTest, AListenerThatCouldNotStartCountsAsStoppedAndStartsAgain) {
    // Another listener holds the port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    os::Acceptor blocker;
    ASSERT_TRUE(
        blocker.listenTcp(reinterpret_cast<const sockaddr*>(&address), sizeof address, os::Acceptor::TcpOptions{})
            .ok());
    const int port = blocker.localPort();
    settings->writeInt("/General/ReverseLookupPort", port);
    testapp::LogCapture log;
    make(false);
    plain->start();
    ASSERT_TRUE(testapp::pumpUntil([&] { return plain->isStopped(); }, kWait));
    ASSERT_TRUE(testapp::pumpUntil(
        [&] { return log.contains("Failed to initialize the ReverseLookupService due to an error"); }, kWait));
    blocker.close();
    plain->start();
    ASSERT_TRUE(waitListening(*plain));
    EXPECT_EQ(plain->listeningPort(), port);
    EXPECT_FALSE(plain->isStopped());
}

// Sources that connect to the TLS port and hang up at once, again and
// again: each failed handshake is accounted for in the log, but a source
// writes its first in full and then one line a period for the rest, and
// nothing says they came.
TEST_F(ReverseListenerTest, FailedTlsHandshakesAreCountedBySource) {
    ASSERT_TRUE(kxtest::Certificates::get().ok()) << kxtest::Certificates::get().log();
    settings->writeString("/General/SSLCAFile", kxtest::Certificates::get().path("ca.pem"));
    struct Case {
        int sources;
        int each;
    };
    const Case cases[] = {{1, 100}, {20, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sources) + " sources");
        testapp::LogCapture log;
        make(false);
        tls->start();
        ASSERT_TRUE(waitListening(*tls));
        const auto start = std::chrono::steady_clock::now();
        unsigned long churned = 0;
        for (int i = 0; i < c.each; ++i)
            for (int s = 0; s < c.sources; ++s) {
                // Connects and hangs up; the next comes once its handshake
                // has failed.
                ASSERT_TRUE(connectFrom(tls->listeningPort(), sourceAddress(s).c_str()).valid());
                ++churned;
                ASSERT_TRUE(testapp::pumpUntil([&] { return tls->handshakesFailed() == churned; }, kWait))
                    << tls->handshakesFailed() << " of " << churned;
            }
        tls->stop();
        ASSERT_TRUE(testapp::settle());
        const long periods =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() / 10;
        // Every failure is in the log: said in full, or counted.
        unsigned long accounted = 0;
        size_t lines = 0;
        for (const wxString& m : log.messages()) {
            if (m.StartsWith("SSLReverseLookupService ")) continue;  // listening, stopped
            ++lines;
            EXPECT_FALSE(m.StartsWith("SSL reverse connection from")) << m;
            unsigned long more = 0;
            if (m.StartsWith("Reverse SSL Error -0x"))
                ++accounted;
            else if (m.StartsWith("SSL reverse port: ") && m.Mid(18).BeforeFirst(' ').ToULong(&more) &&
                     m.Contains(" more handshakes from 127.0.") &&
                     m.Contains(" failed or were abandoned, the last: Reverse SSL Error -0x"))
                accounted += more;
            else
                ADD_FAILURE() << m;
        }
        EXPECT_EQ(accounted, churned);
        // The first of each source, the rest at the stop, and one a period.
        EXPECT_LE(lines, static_cast<size_t>(c.sources * (2 + periods))) << "in " << periods << " periods";
        tls->unbindEvents();
        ASSERT_TRUE(testapp::settle());
        tls.reset();
        plain.reset();
    }
}

// Peers that stall in their handshake or login hold a waiting place each: a
// source holds at most its share, and a newcomer that finds its source's
// share or the port full takes the place of the peer that waited longest
// (its own source's, else the longest waiting of a source holding the most),
// on each port alike.
TEST_F(ReverseListenerTest, WaitingPlacesAreSharedBySourceAndTheLongestWaitingGivesWay) {
    const int share = ReverseLookupService::waitingPerSource;
    const int limit = ReverseLookupService::maxWaitingPeers;
    const int sources = limit / share;
    // The TLS peers' handshakes wait for an answer (until their deadline,
    // 10 s, far beyond what the test needs).
    ASSERT_TRUE(kxtest::Certificates::get().ok()) << kxtest::Certificates::get().log();
    settings->writeString("/General/SSLCAFile", kxtest::Certificates::get().path("ca.pem"));
    testapp::LogCapture log;
    make(false);
    plain->start();
    tls->start();
    ASSERT_TRUE(waitListening(*plain));
    ASSERT_TRUE(waitListening(*tls));
    struct Case {
        ReverseLookupService* listener;
        wxString reached;
        const char* portName;
    };
    const Case cases[] = {
        {plain.get(), wxString::Format("Reverse connections waiting for their login reached %d", limit),
         "Reverse port"},
        {tls.get(), wxString::Format("SSL reverse connections waiting for their handshake or login reached %d", limit),
         "SSL reverse port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portName);
        ReverseLookupService& l = *c.listener;
        auto allClosed = [](const std::vector<os::Fd>& fds) {
            for (const os::Fd& fd : fds)
                if (!closedByPeer(fd.get())) return false;
            return true;
        };
        // One source stalls with more peers than its share: its oldest go.
        std::vector<os::Fd> first, kept;
        for (int i = 0; i < share / 2; ++i) first.push_back(connectFrom(l.listeningPort(), "127.0.0.2"));
        for (int i = 0; i < share; ++i) kept.push_back(connectFrom(l.listeningPort(), "127.0.0.2"));
        ASSERT_TRUE(testapp::pumpUntil([&] { return allClosed(first); }, kWait)) << l.waitingPeers();
        ASSERT_TRUE(testapp::pumpUntil([&] { return l.waitingPeers() == share; }, kWait)) << l.waitingPeers();
        for (const os::Fd& fd : kept) EXPECT_FALSE(closedByPeer(fd.get()));
        // The listener's records reach the log through the main thread.
        EXPECT_TRUE(testapp::pumpUntil(
            [&] {
                return log.contains(std::string(c.portName) + ": closed the peer from 127.0.0.2 that waited longest");
            },
            kWait));

        // Other sources fill the port: a newcomer from yet another one
        // takes the place of the longest waiting peer.
        std::vector<os::Fd> others;
        for (int s = 1; s < sources; ++s)
            for (int i = 0; i < share; ++i) {
                others.push_back(connectFrom(l.listeningPort(), sourceAddress(s).c_str()));
                ASSERT_TRUE(others.back().valid());
            }
        ASSERT_TRUE(testapp::pumpUntil([&] { return l.waitingPeers() == limit; }, kWait)) << l.waitingPeers();
        const os::Fd newcomer = connectFrom(l.listeningPort(), "127.0.1.1");
        ASSERT_TRUE(testapp::pumpUntil([&] { return closedByPeer(kept.front().get()); }, kWait));
        EXPECT_EQ(l.waitingPeers(), limit);
        EXPECT_FALSE(closedByPeer(newcomer.get()));
        for (size_t i = 1; i < kept.size(); ++i) EXPECT_FALSE(closedByPeer(kept[i].get())) << i;
        for (const os::Fd& fd : others) EXPECT_FALSE(closedByPeer(fd.get()));
        EXPECT_TRUE(testapp::pumpUntil([&] { return log.contains(c.reached); }, kWait));
        EXPECT_TRUE(log.contains(wxString::Format("places held by 127.0.0.2 (%d waiting of ", share)));
        // The plain peers' offers are let go.
        recorder.clear();
    }
}

// A reconnect storm from many sources leaves the waiting places to peers
// that hung up at once, one a source: when the places are full, those give
// way before a live peer that waited longer, so a real server from another
// address keeps its place while it logs in.
TEST_F(ReverseListenerTest, PeersThatHungUpGiveWayBeforeALivePeer) {
    const int limit = ReverseLookupService::maxWaitingPeers;
    testapp::LogCapture log;
    make(false);
    plain->start();
    ASSERT_TRUE(waitListening(*plain));
    const int port = plain->listeningPort();
    // The live peer has waited longest of all.
    const os::Fd live = connectFrom(port, "127.0.1.1");
    ASSERT_TRUE(live.valid());
    ASSERT_TRUE(testapp::pumpUntil([&] { return plain->waitingPeers() == 1; }, kWait));
    // Then peers that connect and hang up: enough to fill the places, and
    // as many again, each taking one place, each from a source of its own.
    const int storm = 2 * limit;
    for (int i = 0; i < storm; ++i) ASSERT_TRUE(connectFrom(port, sourceAddress(i).c_str()).valid()) << i;
    // Every peer the listener took is offered: all of them have been judged.
    ASSERT_TRUE(recorder.waitForCount(EVT_LOOKUP_STATE_CHANGE, 1 + storm, kWait))
        << recorder.count(EVT_LOOKUP_STATE_CHANGE);
    EXPECT_FALSE(closedByPeer(live.get()));
    EXPECT_EQ(plain->waitingPeers(), limit);
    EXPECT_TRUE(testapp::pumpUntil([&] { return log.contains("that had hung up without logging in"); }, kWait));
    EXPECT_FALSE(log.contains("closed the peer from 127.0.1.1"));
}

// Servers connected in are limited per source and per port, so that one
// port's servers never close the other, and in all; peers beyond are closed
// at once and counted in the log, and peers come in again once places are
// free.
TEST_F(ReverseListenerTest, ServersConnectedInAreLimitedPerSourcePerPortAndInAll) {
    const int perSource = ReverseLookupService::serversPerSource;
    const int perPort = ReverseLookupService::maxServersPerPort;
    const int limit = ReverseLookupService::maxReverseServers;
    ASSERT_TRUE(kxtest::Certificates::get().ok()) << kxtest::Certificates::get().log();
    settings->writeString("/General/SSLCAFile", kxtest::Certificates::get().path("ca.pem"));
    testapp::LogCapture log;
    make(false);
    plain->start();
    tls->start();
    ASSERT_TRUE(waitListening(*plain));
    ASSERT_TRUE(waitListening(*tls));
    // Servers log in through the plain port, a source's share each.
    std::vector<os::Fd> peers;
    for (int source = 0; source * perSource < perPort; ++source) {
        for (int i = 0; i < perSource; ++i) {
            peers.push_back(connectFrom(plain->listeningPort(), sourceAddress(source).c_str()));
            ASSERT_TRUE(peers.back().valid());
            ASSERT_TRUE(recorder.waitForCount(EVT_LOOKUP_STATE_CHANGE, peers.size(), kWait));
            // Logged in: its place among the waiting is free.
            recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE)
                .back()
                .framing.get<Framing>()
                ->loggedIn();
        }
        if (source > 0) continue;
        // Its share is full: the source's next peer is closed.
        const os::Fd more = connectFrom(plain->listeningPort(), sourceAddress(0).c_str());
        ASSERT_TRUE(testapp::pumpUntil([&] { return closedByPeer(more.get()); }, kWait));
        EXPECT_TRUE(log.contains(wxString::Format("Reverse port: servers connected in from %s reached their share, %d",
                                                  sourceAddress(0), perSource)));
    }
    EXPECT_EQ(ReverseLookupService::reverseServers(), perPort);
    EXPECT_EQ(plain->waitingPeers(), 0);
    // The port is full: a newcomer from another source takes the place of
    // the server that logged in last among the sources holding the most.
    const os::Fd more = connectFrom(plain->listeningPort(), "127.0.1.1");
    ASSERT_TRUE(recorder.waitForCount(EVT_LOOKUP_STATE_CHANGE, peers.size() + 1, kWait));
    ASSERT_TRUE(testapp::pumpUntil([&] { return closedByPeer(peers.back().get()); }, kWait));
    EXPECT_TRUE(log.contains(wxString::Format("Reverse port: closed the server from %s that logged in last",
                                              sourceAddress(perPort / perSource - 1))));
    EXPECT_FALSE(closedByPeer(more.get()));
    // It stopped counting at once.
    EXPECT_EQ(ReverseLookupService::reverseServers(), perPort);
    EXPECT_EQ(plain->waitingPeers(), 1);

    // The TLS port still takes peers, up to the limit in all.
    std::vector<os::Fd> tlsPeers;
    for (int i = 0; perPort + i < limit; ++i) {
        tlsPeers.push_back(connectFrom(tls->listeningPort(), sourceAddress(100 + i).c_str()));
        ASSERT_TRUE(tlsPeers.back().valid());
    }
    ASSERT_TRUE(testapp::pumpUntil([&] { return tls->waitingPeers() == limit - perPort; }, kWait))
        << tls->waitingPeers();
    EXPECT_EQ(ReverseLookupService::reverseServers(), limit);
    // Both ports are full: a TLS newcomer takes a TLS peer's place, never a
    // plain one's.
    const os::Fd beyond = connectFrom(tls->listeningPort(), "127.0.1.2");
    ASSERT_TRUE(testapp::pumpUntil([&] { return closedByPeer(tlsPeers.front().get()); }, kWait));
    EXPECT_TRUE(testapp::pumpUntil([&] { return tls->waitingPeers() == limit - perPort; }, kWait));
    EXPECT_FALSE(closedByPeer(beyond.get()));
    EXPECT_FALSE(closedByPeer(more.get()));
    for (size_t i = 0; i + 1 < peers.size(); ++i) EXPECT_FALSE(closedByPeer(peers[i].get())) << i;
    EXPECT_EQ(ReverseLookupService::reverseServers(), limit);
}

TEST_F(ReverseListenerTest, TlsPortHasItsOwnAllowList) {
    settings->writeString("/General/SSLReverseLookupAllow", "10.0.0.0/8");
    testapp::LogCapture log;
    make(false);
    tls->start();
    ASSERT_TRUE(waitListening(*tls));
    const os::Fd peer = connectTo(tls->listeningPort());
    ASSERT_TRUE(testapp::pumpUntil([&] { return closedByPeer(peer.get()); }, kWait));
    EXPECT_TRUE(log.contains("Refused reverse connection from 127.0.0.1 port"));
    EXPECT_TRUE(log.contains("not in /General/SSLReverseLookupAllow"));
    EXPECT_EQ(tls->waitingPeers(), 0);
}

// The whole chain: a server connects in, logs in, and the connection manager
// treats it as any other connection.
class ReverseConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        temp.emplace("kxreverse");
        settings = &temp->settings();
        settings->writeBool("/General/AutoFind", false);
        settings->writeBool("/General/ReverseLookup", true);
        settings->writeInt("/General/ReverseLookupPort", 0);
    }
    void TearDown() override {
        if (manager) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
            EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, kWait));
            for (const auto& l : manager->lookups()) {
                auto& lookup = static_cast<LookupService&>(*l);
                lookup.stop();
            }
            manager.reset();
        }
        temp.reset();
    }
    void startManager() {
        manager = std::make_unique<ConnectionManager>(*settings, testapp::bus(), chain, &driverHandle);
        manager->bindHandlers();
        manager->createLookupServices(createLookupRegistry(*settings, testapp::bus(), false, false));
        manager->startAutoRefresh();
        reverse = dynamic_cast<ReverseLookupService*>(manager->lookups()[3].get());
        ASSERT_TRUE(reverse);
        ASSERT_TRUE(testapp::pumpUntil([&] { return reverse->listeningPort() != 0; }, kWait));
    }
    std::string listenerAddress() const { return "127.0.0.1:" + std::to_string(reverse->listeningPort()); }
    bool startConnectingServer(TestServer& server) {
        TestServer::Options options;
        options.listen = false;
        options.connectTo = listenerAddress();
        return server.start(options);
    }

    std::vector<ConnectionEvent> states() const { return kxtest::ConnectionStates(recorder).all(); }
    std::set<uint16_t> loggedIn() const { return kxtest::ConnectionStates(recorder).loggedIn(); }
    bool closed(uint16_t id) const { return kxtest::ConnectionStates(recorder).closed(id); }
    bool waitLoggedIn(std::size_t n) {
        return recorder.waitUntil([&] { return loggedIn().size() >= n; }, kWait);
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    kxtest::ShutdownChainStub chain;
    std::atomic<DriverQueue*> driverHandle{nullptr};
    std::unique_ptr<ConnectionManager> manager;
    ReverseLookupService* reverse = nullptr;  // owned by the manager
    kxtest::EventRecorder recorder{{EVT_CONNECTION_STATE}};
};

TEST_F(ReverseConnectionTest, ServerConnectingInLogsInAndFollowsTheDuplicateRules) {
    startManager();
    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    EXPECT_EQ(manager->connectionCount(), 1u);
    EXPECT_EQ(manager->peerAddressOfConnection(1), "127.0.0.1");
    EXPECT_EQ(manager->serverSerialOfConnection(1), "KXS-TEST-0001");

    // The same server offered by another lookup under its serial is a
    // duplicate; a refresh leaves the connection and the listener alone.
    const int port = reverse->listeningPort();
    auto framing = makeTcpFraming(-1, settings, "localhost", 1, false);
    reverse->reportServer(std::move(framing), "KXS-TEST-0001");
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(manager->connectionCount(), 1u);
    EXPECT_EQ(reverse->listeningPort(), port);
    EXPECT_FALSE(closed(1));

    // A second server connecting in is a connection of its own.
    TestServer second;
    ASSERT_TRUE(startConnectingServer(second)) << second.error();
    ASSERT_TRUE(waitLoggedIn(2)) << second.stderrText();
    EXPECT_EQ(manager->connectionCount(), 2u);
}

// Peers from other addresses that stall in their login or handshake fill a
// port: a real server connecting in still gets a place at once and logs in.
TEST_F(ReverseConnectionTest, ARealServerGetsInPastStallingPeersFromOtherAddresses) {
    const kxtest::Certificates& certificates = kxtest::Certificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.log();
    settings->writeBool("/General/SSLReverseLookup", true);
    settings->writeInt("/General/SSLReverseLookupPort", 0);
    settings->writeString("/General/SSLCAFile", certificates.path("ca.pem"));
    testapp::LogCapture log;
    startManager();
    auto* tls = dynamic_cast<ReverseLookupService*>(manager->lookups()[4].get());
    ASSERT_TRUE(tls);
    ASSERT_TRUE(testapp::pumpUntil([&] { return tls->listeningPort() != 0; }, kWait));
    const int limit = ReverseLookupService::maxWaitingPeers;
    struct Case {
        ReverseLookupService* listener;
        bool useTls;
    };
    const Case cases[] = {{reverse, false}, {tls, true}};
    std::vector<os::Fd> stalling;
    size_t servers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.useTls ? "TLS" : "plain");
        for (int i = 0; i < limit; ++i) {
            stalling.push_back(connectFrom(c.listener->listeningPort(), sourceAddress(i).c_str()));
            ASSERT_TRUE(stalling.back().valid());
        }
        ASSERT_TRUE(testapp::pumpUntil([&] { return c.listener->waitingPeers() == limit; }, kWait))
            << c.listener->waitingPeers();
        TestServer server;
        TestServer::Options options;
        options.listen = false;
        options.connectTo = "127.0.0.1:" + std::to_string(c.listener->listeningPort());
        if (c.useTls) {
            options.tlsCert = certificates.path("server.pem");
            options.tlsKey = certificates.path("server.key");
        }
        ASSERT_TRUE(server.start(options)) << server.error();
        ASSERT_TRUE(waitLoggedIn(++servers)) << server.stderrText();
        EXPECT_TRUE(log.contains("closed the peer from 127.0.0.2 that waited longest"));
    }
}

// A manual server that names itself after the address a real server
// connects in from keeps nobody out.
TEST_F(ReverseConnectionTest, AServerNamedAfterAnAddressKeepsNoServerFromItOut) {
    TestServer named;
    TestServer::Options options;
    options.scenarioJson = R"({"login_ack": {"serial": "127.0.0.1"}})";
    ASSERT_TRUE(named.start(options)) << named.error();
    settings->writeString("/Settings/ManualHubs", "127.0.0.1:" + std::to_string(named.port()));
    testapp::LogCapture log;
    startManager();
    ASSERT_TRUE(waitLoggedIn(1)) << named.stderrText();
    ASSERT_EQ(manager->serverSerialOfConnection(1), "127.0.0.1");

    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(waitLoggedIn(2)) << server.stderrText();
    EXPECT_EQ(manager->serverSerialOfConnection(2), "KXS-TEST-0001");
    EXPECT_EQ(manager->peerAddressOfConnection(2), "127.0.0.1");
    EXPECT_FALSE(log.contains("dropped: connection 1"));
}

TEST_F(ReverseConnectionTest, PeersOutsideTheAllowedAddressesAreRefused) {
    settings->writeString("/General/ReverseLookupAllow", "10.0.0.0/8");
    testapp::LogCapture log;
    startManager();
    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(
        testapp::pumpUntil([&] { return log.contains("Refused reverse connection from 127.0.0.1 port"); }, kWait));
    ASSERT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "close") return true;
            return false;
        },
        kWait));
    EXPECT_EQ(manager->connectionCount(), 0u);

    // The setting is read for every peer.
    settings->writeString("/General/ReverseLookupAllow", "10.0.0.0/8, 127.0.0.0/8");
    ASSERT_TRUE(server.command("connect 127.0.0.1 " + std::to_string(reverse->listeningPort())));
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    EXPECT_TRUE(log.contains("Reverse connection from 127.0.0.1 port"));
}

// The handshake is made before the peer is offered: a TLS peer whose
// handshake fails (it goes away, or its certificate is from another CA) is
// closed at once and never listed, and a server connecting from the same
// host right after it is served. One whose certificate checks logs in.
TEST_F(ReverseConnectionTest, TlsPeersAreOfferedOnlyWithTheirHandshakeMade) {
    const kxtest::Certificates& certificates = kxtest::Certificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.log();
    settings->writeBool("/General/ReverseLookup", false);
    settings->writeBool("/General/SSLReverseLookup", true);
    settings->writeInt("/General/SSLReverseLookupPort", 0);
    settings->writeString("/General/SSLCAFile", certificates.path("ca.pem"));
    testapp::LogCapture log;
    manager = std::make_unique<ConnectionManager>(*settings, testapp::bus(), chain, &driverHandle);
    manager->bindHandlers();
    manager->createLookupServices(createLookupRegistry(*settings, testapp::bus(), false, false));
    auto* tls = dynamic_cast<ReverseLookupService*>(manager->lookups()[4].get());
    ASSERT_TRUE(tls);
    ASSERT_TRUE(testapp::pumpUntil([&] { return tls->listeningPort() != 0; }, kWait));

    {
        const os::Fd peer = connectTo(tls->listeningPort());
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(testapp::pumpUntil([&] { return tls->waitingPeers() == 1; }, kWait));
    }  // and goes away
    ASSERT_TRUE(
        testapp::pumpUntil([&] { return log.contains("Reverse SSL Error -0x") && tls->waitingPeers() == 0; }, kWait));

    auto startTlsServer = [&](TestServer& server, const std::string& name) {
        TestServer::Options options;
        options.tlsCert = certificates.path(name + ".pem");
        options.tlsKey = certificates.path(name + ".key");
        options.listen = false;
        options.connectTo = "127.0.0.1:" + std::to_string(tls->listeningPort());
        return server.start(options);
    };
    TestServer stranger;
    ASSERT_TRUE(startTlsServer(stranger, "stranger")) << stranger.error();
    // Its failure is counted with the first one of the same source.
    ASSERT_TRUE(testapp::pumpUntil([&] { return tls->handshakesFailed() == 2 && tls->waitingPeers() == 0; }, kWait));

    TestServer server;
    ASSERT_TRUE(startTlsServer(server, "server")) << server.error();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    EXPECT_EQ(loggedIn(), std::set<uint16_t>{1});
    for (const ConnectionEvent& e : states()) EXPECT_EQ(e.connectionId, 1);
    EXPECT_EQ(manager->serverSerialOfConnection(1), "KXS-TEST-0001");
    EXPECT_NE(manager->peerCertificateOfConnection(1), "");
    // Logged in: its place among the waiting is free.
    EXPECT_EQ(tls->waitingPeers(), 0);
}

// The pings go quiet for far longer than the test waits, so the close is
// the shutdown's.
TEST_F(ReverseConnectionTest, ShutdownClosesReverseConnectionsAndTheListener) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    startManager();
    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    const int port = reverse->listeningPort();

    ASSERT_TRUE(chain.reachShutdownStage(ShutdownStage::ExitRequested));
    kxtest::EventRecorder cleanup({EVT_APP_CLEANUP});
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);
    ASSERT_TRUE(cleanup.waitForCount(EVT_APP_CLEANUP, 1, kWait));
    EXPECT_EQ(manager->connectionCount(), 0u);
    EXPECT_TRUE(manager->lookups().empty());
    EXPECT_TRUE(closed(1));
    EXPECT_FALSE(portOpen(port));
}

}  // namespace
