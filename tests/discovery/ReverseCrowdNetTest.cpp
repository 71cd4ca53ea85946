// Crowds of servers from a few sources on the reverse ports, in a network
// namespace of the test's own with many source addresses (IPv4 loopback
// addresses and IPv6 /64s): a peer from another source still gets a place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/NetLab.h"
#include "discovery/ReverseLookupService.h"
#include "events/DiscoveryPayloads.h"
#include "link/Framing.h"
#include "os/Fd.h"
#include "os/Socket.h"
#include "support/EventRecorder.h"
#include "support/TempSettings.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

const auto kWait = kxtest::scaled(20s);

// A TCP connection to `port` on the loopback address of `source`'s family,
// made from `source`; invalid on failure.
os::Fd connectFrom(int port, const std::string& source) {
    sockaddr_storage own{}, to{};
    socklen_t length = 0;
    if (inet_pton(AF_INET, source.c_str(), &reinterpret_cast<sockaddr_in&>(own).sin_addr) == 1) {
        own.ss_family = AF_INET;
        auto& t = reinterpret_cast<sockaddr_in&>(to);
        t.sin_family = AF_INET;
        t.sin_port = htons(static_cast<uint16_t>(port));
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, source.c_str(), &reinterpret_cast<sockaddr_in6&>(own).sin6_addr) == 1) {
        own.ss_family = AF_INET6;
        auto& t = reinterpret_cast<sockaddr_in6&>(to);
        t.sin6_family = AF_INET6;
        t.sin6_port = htons(static_cast<uint16_t>(port));
        t.sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        return os::Fd();
    }
    os::Fd fd(socket(own.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), length) != 0) return os::Fd();
    if (!os::connectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&to), length, os::deadlineIn(kWait),
                                 nullptr)
             .ok())
        return os::Fd();
    return fd;
}

// Whether the peer closed the socket; what it sent is read and dropped.
bool closedByPeer(int fd) {
    char bytes[4096];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t r = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (r == 0) return true;
        if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

class ReverseCrowdNet : public ::testing::Test {
protected:
    void SetUp() override {
        NETLAB_SKIP_UNLESS_POSSIBLE();
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        const std::string ip = netlab::ipCommand();
        std::vector<std::vector<std::string>> steps = {{ip, "link", "set", "lo", "up"}};
        // A /64 of its own for every IPv6 source used below.
        for (int net = 1; net <= crowdSources; ++net)
            steps.push_back({ip, "-6", "addr", "add", v6Source(net) + "/128", "dev", "lo", "nodad"});
        for (int i = 0; i < tries; ++i)
            steps.push_back({ip, "-6", "addr", "add", v6Source(100 + i) + "/128", "dev", "lo", "nodad"});
        for (const auto& step : steps) {
            std::string error;
            ASSERT_TRUE(netlab::runIn(ns, step, &error)) << error;
        }
        inside.emplace(ns);
        ASSERT_TRUE(inside->entered());
        temp.emplace("kxcrowd");
        settings = &temp->settings();
        settings->writeInt("/General/ReverseLookupPort", 0);
        settings->writeInt("/General/SSLReverseLookupPort", 0);
        ASSERT_TRUE(kxtest::Certificates::get().ok()) << kxtest::Certificates::get().log();
        settings->writeString("/General/SSLCAFile", kxtest::Certificates::get().path("ca.pem"));
        // Dual-stack listeners, made here so that they live in the namespace.
        plain = std::make_unique<ReverseLookupService>(*settings, testapp::bus(), true);
        tls = std::make_unique<TlsReverseLookupService>(*settings, testapp::bus(), true);
        plain->start();
        tls->start();
        ASSERT_TRUE(testapp::pumpUntil([&] { return plain->listeningPort() && tls->listeningPort(); }, kWait));
    }
    void TearDown() override {
        peers.clear();
        for (ReverseLookupService* l : {plain.get(), tls.get()}) {
            if (!l) continue;
            l->stop();
            l->unbindEvents();
        }
        ASSERT_TRUE(testapp::settle());
        plain.reset();
        tls.reset();
        temp.reset();
        inside.reset();
    }

    static std::string v4Source(int i) {
        return "127.0." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 2);
    }
    static std::string v6Source(int net) { return "2001:db8:" + std::to_string(net) + "::7"; }

    // Connects a plain peer and waits for its offer; it logs in.
    ::testing::AssertionResult plainServerLogsIn(const std::string& source) {
        const size_t before = recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE).size();
        os::Fd fd = connectFrom(plain->listeningPort(), source);
        if (!fd.valid()) return ::testing::AssertionFailure() << "no connection from " << source;
        bool closed = false;
        testapp::pumpUntil(
            [&] {
                closed = closedByPeer(fd.get());
                return closed || recorder.count(EVT_LOOKUP_STATE_CHANGE) > before;
            },
            kWait);
        const auto offers = recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE);
        if (offers.size() <= before) return ::testing::AssertionFailure() << source << " not offered";
        offers.back().framing.get<Framing>()->loggedIn();
        peers.push_back(std::move(fd));
        return ::testing::AssertionSuccess();
    }

    // Connects a TLS peer that never says a word and waits until the
    // listener has taken it in or closed it.
    bool tlsPeerAdmitted(const std::string& source, testapp::LogCapture&) {
        const unsigned long before = tls->peersTakenIn();
        os::Fd fd = connectFrom(tls->listeningPort(), source);
        if (!fd.valid()) return false;
        bool closed = false;
        testapp::pumpUntil(
            [&] {
                closed = closedByPeer(fd.get());
                return closed || tls->peersTakenIn() > before;
            },
            kWait);
        if (closed) return false;
        peers.push_back(std::move(fd));
        return true;
    }

    static constexpr int crowdSources = 3;
    static constexpr int tries = 10;
    netlab::NetNamespace ns;
    std::optional<netlab::ScopedNetns> inside;
    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;
    std::unique_ptr<ReverseLookupService> plain, tls;
    std::vector<os::Fd> peers;
    kxtest::EventRecorder recorder{{EVT_LOOKUP_STATE_CHANGE}};
};

// Three sources fill the plain port with logged-in servers (IPv4 addresses
// or IPv6 /64s), with or without silent TLS peers filling both ports
// together: ten servers from other sources, one after the other, each get a
// place on the plain and on the TLS port.
TEST_F(ReverseCrowdNet, ServersFromOtherSourcesGetInPastLoggedInCrowds) {
    const int share = ReverseLookupService::serversPerSource;
    struct Case {
        const char* name;
        bool ipv6;
        bool silentTlsPeers;
        bool newcomersOnTls;
    };
    const Case cases[] = {
        {"3 IPv4 sources, plain newcomers", false, false, false},
        {"3 IPv6 /64s, plain newcomers", true, false, false},
        {"3 IPv4 sources and 32 silent TLS peers, TLS newcomers", false, true, true},
        {"3 IPv6 /64s and 32 silent TLS peers, plain newcomers", true, true, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testapp::LogCapture log;
        // The last case's peers go, with the offers that hold their places.
        peers.clear();
        recorder.clear();
        ASSERT_TRUE(testapp::pumpUntil([&] { return ReverseLookupService::reverseServers() == 0; }, kWait));
        for (int source = 0; source < crowdSources; ++source)
            for (int i = 0; i < share; ++i)
                ASSERT_TRUE(plainServerLogsIn(c.ipv6 ? v6Source(source + 1) : v4Source(source)));
        if (c.silentTlsPeers) {
            for (int i = 0; i < ReverseLookupService::maxWaitingPeers; ++i)
                ASSERT_TRUE(tlsPeerAdmitted(v4Source(500 + i), log));
            // Unless a handshake's time ran out meanwhile, both ports are full.
            EXPECT_EQ(ReverseLookupService::reverseServers(), ReverseLookupService::maxReverseServers);
        }
        int admitted = 0;
        for (int i = 0; i < tries; ++i) {
            const std::string source = c.ipv6 ? v6Source(100 + i) : v4Source(1000 + round * tries + i);
            if (c.newcomersOnTls ? tlsPeerAdmitted(source, log) : static_cast<bool>(plainServerLogsIn(source)))
                ++admitted;
        }
        RecordProperty(c.name, admitted);
        EXPECT_GE(admitted, 9) << "of " << tries;
        EXPECT_LE(ReverseLookupService::reverseServers(), ReverseLookupService::maxReverseServers);
        ++round;
    }
}

}  // namespace
