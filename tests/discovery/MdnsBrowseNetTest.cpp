// Whole browse passes over a real link: the browser runs in one network
// namespace, a responder in another, joined by a veth pair that the test
// makes. The responder is tests/discovery/mdns_responder.py (scripted
// answers, every query recorded byte for byte) or Debian's avahi-daemon with
// a static service file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "discovery/BrowserTestKit.h"
#include "discovery/DnsBytes.h"
#include "discovery/ReverseLookupService.h"
#include "events/CommandPayloads.h"
#include "link/Framing.h"
#include "os/Fd.h"
#include "resources/Catalogue.h"

#ifndef KX_SOURCE_DIR
#error "KX_SOURCE_DIR must name the source tree"
#endif

using namespace std::chrono_literals;
using namespace dnsbytes;
using browsertest::BrowserTest;
using browsertest::Report;

namespace {

constexpr const char* python = "/usr/bin/python3";
using netlab::avahiDaemon;

struct Query {
    std::string from;
    int port = 0;
    Bytes bytes;
};

// The query as RFC 6762 spells it for a PTR question on `type`.local.
Bytes expectedQuery(const std::string& type, bool unicastResponse) {
    Bytes out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& label : {type.substr(0, type.find('.')), std::string("_tcp"), std::string("local")}) {
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.insert(out.end(), {0, 0, 12, static_cast<uint8_t>(unicastResponse ? 0x80 : 0), 1});
    return out;
}

std::string serviceJson(const std::string& instance, const std::string& type, unsigned port, const std::string& key,
                        double delay = 0) {
    std::ostringstream out;
    out << R"({"delay": )" << delay << R"(, "service": {"instance": ")" << instance << R"(", "type": ")" << type
        << R"(", "ipv4": "10.99.7.1", "port": )" << port << R"(, "txt": [")" << key << R"("]}})";
    return out.str();
}

std::string rawJson(const Bytes& datagram) { return R"({"raw": ")" + hex(datagram) + R"("})"; }

std::string scenario(const std::vector<std::string>& answers, const std::string& extra = "") {
    std::string out = R"({"answers": [)";
    for (std::size_t i = 0; i < answers.size(); ++i) out += (i ? ", " : "") + answers[i];
    return out + "]" + extra + "}";
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class MdnsNet : public BrowserTest {
protected:
    // Brings the link up, starts the responder on the far side and puts the
    // test's thread on the near side.
    void startResponder(const std::string& scenarioJson) {
        ASSERT_TRUE(lab.up()) << lab.error();
        recordPath = temp->dir() + "/queries.txt";
        writeFile(temp->dir() + "/scenario.json", scenarioJson);
        writeFile(recordPath, "");
        responder =
            netlab::spawnIn(lab.server(), {python, std::string(KX_SOURCE_DIR) + "/tests/discovery/mdns_responder.py",
                                           "--address", netlab::VethLab::serverAddress, "--scenario",
                                           temp->dir() + "/scenario.json", "--record", recordPath, "--lifetime", "60"});
        ASSERT_TRUE(responder.valid());
        const auto line = responder.readLine(20s);
        ASSERT_EQ(line.value_or("(none)"), "ready") << responder.stderrText();
        enterNamespace(lab.client());
    }

    std::vector<Query> queries() {
        std::vector<Query> out;
        std::ifstream in(recordPath);
        std::string from, bytes;
        int port = 0;
        while (in >> from >> port >> bytes) out.push_back({from, port, unhex(bytes)});
        return out;
    }

    std::vector<std::string> keysFrom(const LookupService& browser) const {
        std::vector<std::string> keys;
        for (const Report& r : reports())
            if (r.from == browser.name) keys.push_back(r.key.ToStdString());
        return keys;
    }

    netlab::VethLab lab;
    netlab::Child responder;
    std::string recordPath;
};

TEST_F(MdnsNet, FindsAServerThatAnswersDirectly) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario({serviceJson("Hub", "_kxusb._tcp", 7575, "KXS-0001")})));
    settings->writeInt("/General/BonjourLookupTimeout", 1);
    LiteLookupService::announceSearch.store(true);
    LiteLookupService& browser = makeBrowser("Bonjour", "_kxusb._tcp");

    ASSERT_TRUE(waitPasses(1)) << responder.stderrText();
    ASSERT_EQ(reports().size(), 1u);
    const Report r = reports()[0];
    EXPECT_EQ(r.host, netlab::VethLab::serverAddress);
    EXPECT_EQ(r.port, 7575);
    EXPECT_EQ(r.key, "KXS-0001");
    EXPECT_FALSE(r.useTls);
    EXPECT_EQ(r.from, browser.name);
    EXPECT_EQ(statusTexts(), (std::vector<wxString>{translate("PLEASE_WAIT_SEARCHING_HUBS"), ""}));

    const std::vector<Query> q = queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].bytes, expectedQuery("_kxusb._tcp", true));
    EXPECT_EQ(q[0].from, netlab::VethLab::clientAddress);
    EXPECT_NE(q[0].port, 5353) << "asks from a port of its own";
}

TEST_F(MdnsNet, WithMulticastResponseAsksFromPort5353AndHearsTheGroup) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario({serviceJson("Hub", "_kxusb._tcp", 7575, "KXS-0002")})));
    settings->writeInt("/General/BonjourLookupTimeout", 1);
    settings->writeBool("/General/AutoFindMulticastResponse", true);
    LiteLookupService::announceSearch.store(true);
    makeBrowser("Bonjour", "_kxusb._tcp");

    ASSERT_TRUE(waitPasses(1));
    const std::vector<Query> q = queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].bytes, expectedQuery("_kxusb._tcp", false));
    EXPECT_EQ(q[0].port, 5353);
    // The answer went to 224.0.0.251:5353, not to the asking socket.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].key, "KXS-0002");
}

// Both browsers at once: the plain one also takes answers for the TLS type
// (its question name is a suffix of theirs); TLS is used when the instance
// name says "SSL" in capitals.
TEST_F(MdnsNet, PlainAndTlsBrowsersSideBySide) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario({
        serviceJson("Hub SSL", "_ssl_kxusb._tcp", 7574, "T-CAPS"),
        serviceJson("hub ssl", "_ssl_kxusb._tcp", 7576, "T-LOWER"),
        serviceJson("Plain", "_kxusb._tcp", 7575, "P-1"),
        serviceJson("Other", "_http._tcp", 80, "H-1"),
    })));
    settings->writeInt("/General/BonjourLookupTimeout", 1);
    LiteLookupService::announceSearch.store(true);
    LiteLookupService& plain = makeBrowser("Bonjour", "_kxusb._tcp");
    LiteLookupService& tls = makeBrowser("Bonjour SSL", "_ssl_kxusb._tcp");

    // The shared announcement closes with the first pass to end. Every
    // answer goes out at once, so once all are reported a stop (which joins
    // the passes) loses nothing, and what has come by then is all there is.
    ASSERT_TRUE(recorder.waitUntil([&] { return keysFrom(plain).size() >= 3 && keysFrom(tls).size() >= 2; }));
    ASSERT_TRUE(waitPasses(1));
    plain.stop();
    tls.stop();
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(keysFrom(plain), (std::vector<std::string>{"T-CAPS", "T-LOWER", "P-1"}));
    EXPECT_EQ(keysFrom(tls), (std::vector<std::string>{"T-CAPS", "T-LOWER"}));
    for (const Report& r : reports()) {
        SCOPED_TRACE(r.key.ToStdString());
        EXPECT_EQ(r.useTls, r.key == "T-CAPS");
        EXPECT_EQ(r.port, r.key == "T-CAPS" ? 7574 : r.key == "T-LOWER" ? 7576 : 7575);
    }

    std::vector<Bytes> asked;
    for (const Query& q : queries()) asked.push_back(q.bytes);
    std::sort(asked.begin(), asked.end());
    std::vector<Bytes> expected = {expectedQuery("_kxusb._tcp", true), expectedQuery("_ssl_kxusb._tcp", true)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
}

TEST_F(MdnsNet, BrokenAnswersAreDroppedAndThePassGoesOn) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    const std::string type = "_kxusb._tcp";
    const std::string full = "Hub._kxusb._tcp.local.";
    const Bytes ptr = record(name(type + ".local."), PTR, name(full));
    const Bytes srv = record(name(full), SRV, srvData(7575));
    const Bytes txt = record(name(full), TXT, txtData({"BAD"}));
    const Bytes a = record(name("hub.local."), A, ipv4("10.99.7.1"));
    const Bytes good = serviceAnswer("Hub", type, "10.99.7.1", 7575, "KXS-RAW");
    const unsigned loopAt = static_cast<unsigned>(12 + ptr.size() + srv.size() + txt.size());
    // Larger than the browser's receive buffer: what it reads is cut inside
    // the TXT record, so the address after it is lost.
    const Bytes oversize = cat({header(0, 4), ptr, srv, record(name(full), TXT, Bytes(8600, 'x')), a});

    ASSERT_NO_FATAL_FAILURE(startResponder(scenario({
        rawJson(Bytes(good.begin(), good.end() - 2)),                                                // truncated
        rawJson(cat({header(0, 4), ptr, srv, txt, record(pointer(loopAt), A, ipv4("10.99.7.1"))})),  // looping name
        rawJson(cat({header(0, 4),
                     record(name(type + ".local."), PTR, cat({Bytes{64}, Bytes(64, 'H'), name(type + ".local.")})), srv,
                     txt, a})),  // 64-byte label
        rawJson(cat({header(0, 4), record(name(type + ".local."), PTR, pointer(0x3FF0)), srv, txt,
                     a})),  // pointer past the end
        // More records announced than sent: what is there still counts.
        rawJson(cat({header(0, 60, 60, 60), ptr, srv, record(name(full), TXT, txtData({"KXS-COUNTS"})), a})),
        rawJson(cat({header(0, 4), ptr, srv, txt,
                     record(name("hub.local."), A, ipv4("10.99.7.1"), 300)})),  // data past the end
        rawJson(oversize),
        rawJson(Bytes(7, 0xC0)),  // not even a header
        rawJson(good),
        serviceJson("Hub", type, 7575, "KXS-PY"),
    })));
    settings->writeInt("/General/BonjourLookupTimeout", 1);
    LiteLookupService::announceSearch.store(true);
    makeBrowser("Bonjour", type);

    ASSERT_TRUE(waitPasses(1)) << responder.stderrText();
    std::vector<std::string> keys;
    for (const Report& r : reports()) keys.push_back(r.key.ToStdString());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"KXS-COUNTS", "KXS-PY", "KXS-RAW"}));
}

// The quiet count is not reset by answers: with a timeout of 3 and an answer
// every 1.5 s, each gap holds one quiet second and the third one ends the
// pass, so three of the six answers are heard. The quiet second is the
// browser's own unit, so this timing stays; 1.5 s leaves half a second
// either way, the most a one-second unit allows. (The answers are sent at
// their times after the query, so a late one does not shift the others.)
TEST_F(MdnsNet, QuietSecondsAddUpAcrossAnswers) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(
            serviceJson("Hub" + std::to_string(i), "_kxusb._tcp", 7575, "K" + std::to_string(i), 0.2 + 1.5 * i));
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario(answers)));
    settings->writeInt("/General/BonjourLookupTimeout", 3);
    LiteLookupService::announceSearch.store(true);
    LiteLookupService& browser = makeBrowser("Bonjour", "_kxusb._tcp");

    // The reports were queued before the text that ends the pass.
    ASSERT_TRUE(waitPasses(1));
    EXPECT_EQ(keysFrom(browser), (std::vector<std::string>{"K0", "K1", "K2"}));
}

TEST_F(MdnsNet, RefreshAsksAgainOnlyWhileAutoFindIsOn) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario({serviceJson("Hub", "_kxusb._tcp", 7575, "KXS-0003")})));
    settings->writeInt("/General/BonjourLookupTimeout", 1);
    LiteLookupService::announceSearch.store(true);
    LiteLookupService& browser = makeBrowser("Bonjour", "_kxusb._tcp");
    ASSERT_TRUE(waitPasses(1));

    // Every refresh is a new pass that reports the server again.
    LiteLookupService::announceSearch.store(true);
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(waitPasses(2));
    EXPECT_EQ(keysFrom(browser), (std::vector<std::string>{"KXS-0003", "KXS-0003"}));
    std::vector<Query> q = queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].bytes, q[1].bytes);

    // With auto-find off the refresh is handled (on this thread) and asks
    // nothing. Turned on again, the next refresh asks: the responder takes
    // datagrams in order, so once that third query is answered and its pass
    // is over, any query the refresh before it had sent is on record.
    settings->writeBool("/General/AutoFind", false);
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(testapp::settle());
    EXPECT_FALSE(browser.isStopped());
    settings->writeBool("/General/AutoFind", true);
    LiteLookupService::announceSearch.store(true);
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(waitPasses(3));
    EXPECT_EQ(queries().size(), 3u);
    EXPECT_EQ(keysFrom(browser), (std::vector<std::string>(3, "KXS-0003")));
}

// One host answering with thousands of services holds its share of the
// places of servers found that have not logged in; a server another host
// answers for is still found, and the places come back once the offers are
// gone.
TEST_F(MdnsNet, AHostAnsweringWithThousandsOfServicesHoldsItsShareOnly) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    const std::string type = "_kxusb._tcp";
    std::vector<std::string> flood;
    for (int i = 0; i < 3000; ++i)
        flood.push_back(rawJson(serviceAnswer("Hub" + std::to_string(i), type, netlab::VethLab::serverAddress,
                                              10000 + i, "KXS-FLOOD-" + std::to_string(i))));
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario(flood)));
    // Another host on the link answers for the real server a little later.
    const std::string other = "10.99.7.3";
    std::string error;
    ASSERT_TRUE(netlab::runIn(
        lab.server(), {netlab::ipCommand(), "addr", "add", other + "/24", "dev", netlab::VethLab::serverInterface},
        &error))
        << error;
    writeFile(temp->dir() + "/real.json",
              scenario({R"({"delay": 0.3, "raw": ")" +
                        hex(serviceAnswer("Real", type, other.c_str(), 7575, "KXS-REAL")) + R"("})"}));
    netlab::Child real = netlab::spawnIn(
        lab.server(), {python, std::string(KX_SOURCE_DIR) + "/tests/discovery/mdns_responder.py", "--address",
                       netlab::VethLab::serverAddress, "--answer-from", other, "--scenario", temp->dir() + "/real.json",
                       "--record", temp->dir() + "/real.txt", "--lifetime", "60"});
    ASSERT_EQ(real.readLine(20s).value_or("(none)"), "ready") << real.stderrText();

    settings->writeInt("/General/BonjourLookupTimeout", 2);
    LiteLookupService::announceSearch.store(true);
    LiteLookupService& browser = makeBrowser("Bonjour", type);
    ASSERT_TRUE(waitPasses(1)) << responder.stderrText();
    // On a busy machine the flood can fill a whole pass: the other host's
    // answer may only be taken in a later one.
    const auto realKnown = [&] {
        const std::vector<std::string> keys = keysFrom(browser);
        return std::find(keys.begin(), keys.end(), "KXS-REAL") != keys.end();
    };
    EXPECT_TRUE(recorder.waitUntil(realKnown)) << real.stderrText();

    int flooded = 0, realFound = 0;
    for (const std::string& key : keysFrom(browser)) {
        flooded += key.rfind("KXS-FLOOD-", 0) == 0;
        realFound += key == "KXS-REAL";
    }
    EXPECT_GT(flooded, 0);
    EXPECT_LE(flooded, LiteLookupService::connectingPerAnswerer);
    EXPECT_EQ(realFound, 1);
    EXPECT_EQ(LiteLookupService::heldServers(), flooded + realFound);
    // The offers go (as the connection manager drops or closes them): so
    // do their places.
    recorder.clear();
    EXPECT_EQ(LiteLookupService::heldServers(), 0);
}

// Servers found here keep their places once logged in: hosts announcing more
// services than they may have served, pass after pass, whose servers all
// connect and log in, hold at most their share each and the cap in all, as
// the servers' own ends of the connections see them.
TEST_F(MdnsNet, FoundServersThatLogInKeepTheirPlacesPassAfterPass) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_TRUE(lab.up()) << lab.error();
    const struct {
        const char* what;
        int hosts;
        int servicesEach;
    } cases[] = {
        {"one host announcing 40 services", 1, 40},
        {"five hosts announcing 10 services each", 5, 10},
    };
    const int perHost = LiteLookupService::connectingPerAnswerer, inAll = LiteLookupService::maxConnecting;
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each host serves its services on one port of its own address, on
        // the far side of the link.
        struct Host {
            std::string address;
            os::Fd listener;
            int port = 0;
            std::vector<os::Fd> accepted;
            netlab::Child responder;
        };
        std::vector<Host> hosts(static_cast<size_t>(c.hosts));
        for (int k = 0; k < c.hosts; ++k) {
            Host& h = hosts[static_cast<size_t>(k)];
            h.address = "10.99.7." + std::to_string(20 + 10 * row + k);
            std::string error;
            ASSERT_TRUE(netlab::runIn(
                lab.server(),
                {netlab::ipCommand(), "addr", "add", h.address + "/24", "dev", netlab::VethLab::serverInterface},
                &error))
                << error;
            {
                netlab::ScopedNetns far(lab.server());
                ASSERT_TRUE(far.entered());
                h.listener = os::Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                sockaddr_in at{};
                at.sin_family = AF_INET;
                inet_pton(AF_INET, h.address.c_str(), &at.sin_addr);
                ASSERT_EQ(bind(h.listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
                ASSERT_EQ(listen(h.listener.get(), 256), 0);
                socklen_t length = sizeof at;
                getsockname(h.listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
                h.port = ntohs(at.sin_port);
            }
            std::vector<std::string> answers;
            for (int i = 0; i < c.servicesEach; ++i) {
                const std::string n = std::to_string(k) + "-" + std::to_string(i);
                answers.push_back(R"({"service": {"instance": "Hub )" + n + R"(", "host": "hub)" + n +
                                  R"(", "type": "_kxusb._tcp", "ipv4": ")" + h.address + R"(", "port": )" +
                                  std::to_string(h.port) + R"(, "txt": ["KXS-)" + n + R"("]}})");
            }
            const std::string file = temp->dir() + "/host" + std::to_string(row) + "-" + std::to_string(k);
            writeFile(file + ".json", scenario(answers));
            h.responder = netlab::spawnIn(
                lab.server(), {python, std::string(KX_SOURCE_DIR) + "/tests/discovery/mdns_responder.py", "--address",
                               netlab::VethLab::serverAddress, "--answer-from", h.address, "--scenario", file + ".json",
                               "--record", file + ".txt", "--lifetime", "120"});
            ASSERT_EQ(h.responder.readLine(20s).value_or("(none)"), "ready") << h.responder.stderrText();
        }
        if (!inside) enterNamespace(lab.client());

        // The servers' ends still open, host by host, and in all.
        const auto open = [&](std::vector<int>& each) {
            int all = 0;
            each.clear();
            for (Host& h : hosts) {
                for (int fd; (fd = accept4(h.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                    h.accepted.emplace_back(fd);
                int live = 0;
                char byte;
                for (const os::Fd& fd : h.accepted)
                    live += recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
                each.push_back(live);
                all += live;
            }
            return all;
        };
        settings->writeInt("/General/BonjourLookupTimeout", 1);
        LiteLookupService::announceSearch.store(true);
        LiteLookupService& browser = makeBrowser("Bonjour", "_kxusb._tcp");
        std::set<Framing*> served;
        const int passes = 3;
        for (int pass = 1; pass <= passes; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            ASSERT_TRUE(waitPasses(pass)) << hosts[0].responder.stderrText();
            // Every new offer connects and logs in, as the connection
            // manager's would.
            for (const LookupStateChangePayload& p :
                 recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE)) {
                Framing* framing = p.framing.get<Framing>();
                if (!framing || !served.insert(framing).second) continue;
                if (framing->connect().empty()) framing->loggedIn();
            }
            // Once the closes of those that made room have reached the
            // servers, what is open is what holds a place, within the caps.
            std::vector<int> each;
            const bool settled = recorder.waitUntil([&] {
                const int all = open(each);
                if (all != LiteLookupService::heldServers() || all > inAll) return false;
                for (size_t k = 0; k < hosts.size(); ++k)
                    if (each[k] > perHost || each[k] != LiteLookupService::heldServers(hosts[k].address)) return false;
                return true;
            });
            EXPECT_TRUE(settled) << "open " << open(each) << ", places held " << LiteLookupService::heldServers();
            EXPECT_EQ(open(each), std::min(inAll, c.hosts * std::min(perHost, c.servicesEach)));
            if (pass == passes) break;
            LiteLookupService::announceSearch.store(true);
            LookupStateControlEvent refresh;
            refresh.action = 2;
            bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
        }
        dropBrowser(browser);
        // The offers go, and their places with them.
        recorder.clear();
        EXPECT_EQ(LiteLookupService::heldServers(), 0);
        ++row;
    }
}

// An answer never sends the client to an address no server has, to its own
// reverse port, or (from another host) to a loopback address; a goodbye
// withdraws and is never tried. Only the one real answer is.
TEST_F(MdnsNet, AnswersNamingNoServersAddressOrSayingGoodbyeAreNotTried) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    const std::string type = "_kxusb._tcp";
    struct Bad {
        const char* address;
        unsigned port;
        uint32_t ttl;
    };
    const Bad bad[] = {
        {"0.0.0.0", 7575, 120},     {"255.255.255.255", 7575, 120}, {"10.99.7.255", 7575, 120},
        {"224.0.0.251", 7575, 120}, {"239.1.2.3", 7575, 120},       {"::", 7575, 120},
        {"ff02::1", 7575, 120},     {"127.0.0.1", 22, 120},         {"127.1.2.3", 7575, 120},
        {"::1", 7575, 120},         {"::ffff:127.0.0.1", 22, 120},  {netlab::VethLab::clientAddress, 7573, 120},
        {"127.0.0.1", 7573, 120},   {"10.99.7.1", 7575, 0},
    };
    std::vector<std::string> answers;
    for (const Bad& b : bad) {
        const std::string n = std::to_string(answers.size());
        answers.push_back(rawJson(serviceAnswer("Bad" + n, type, b.address, b.port, "KXS-BAD-" + n, b.ttl)));
    }
    answers.push_back(rawJson(serviceAnswer("Good", type, "10.99.7.1", 7575, "KXS-GOOD")));
    ASSERT_NO_FATAL_FAILURE(startResponder(scenario(answers)));
    // The client's own plain reverse port, open in its namespace.
    settings->writeInt("/General/ReverseLookupPort", 7573);
    ReverseLookupService reverse(*settings, testapp::bus(), false);
    reverse.start();
    ASSERT_TRUE(testapp::pumpUntil([&] { return reverse.listeningPort() == 7573; }, 20s));

    settings->writeInt("/General/BonjourLookupTimeout", 1);
    LiteLookupService::announceSearch.store(true);
    LiteLookupService& browser = makeBrowser("Bonjour", type);
    ASSERT_TRUE(waitPasses(1)) << responder.stderrText();
    EXPECT_EQ(keysFrom(browser), (std::vector<std::string>{"KXS-GOOD"}));
    reverse.stop();
    reverse.unbindEvents();
}

// ---------------------------------------------------------------------------
// Debian's avahi-daemon as the responder, kept off the host: it runs in the
// far namespace and in a mount namespace of its own, where /etc/avahi and
// /run are private copies holding only this test's files.

class AvahiNet : public MdnsNet {
protected:
    // Starts the daemon and waits until it has announced the service.
    void startAvahi() {
        ASSERT_TRUE(lab.up()) << lab.error();
        std::string error;
        responder =
            netlab::startAvahi(lab.server(), temp->dir() + "/avahi", "kxtest-avahi",
                               netlab::avahiService("kxtest hub", 7575, {"KXS-AVAHI-7", "second=ignored"}), error);
        ASSERT_TRUE(responder.valid()) << error;
        enterNamespace(lab.client());
    }
};

TEST_F(AvahiNet, FindsAServiceAvahiAdvertises) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    if (access(avahiDaemon, X_OK) != 0) GTEST_SKIP() << "avahi-daemon is not installed";
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    settings->writeInt("/General/BonjourLookupTimeout", 2);

    for (bool multicastResponse : {false, true}) {
        SCOPED_TRACE(multicastResponse ? "multicast answers" : "direct answers");
        settings->writeBool("/General/AutoFindMulticastResponse", multicastResponse);
        recorder.clear();
        LiteLookupService::announceSearch.store(true);
        LiteLookupService& browser = makeBrowser(multicastResponse ? "Bonjour M" : "Bonjour", "_kxusb._tcp");
        // Answers travel by UDP and the daemon holds back one it multicast
        // within the last second: a pass may miss them, the next one asks again.
        ASSERT_TRUE(recorder.waitUntil([&] { return !reports().empty() || passesEnded() >= 3; }, 60s))
            << responder.stderrText();
        ASSERT_FALSE(reports().empty()) << responder.stderrText();
        for (const Report& r : reports()) {
            EXPECT_EQ(r.host, netlab::VethLab::serverAddress);
            EXPECT_EQ(r.port, 7575);
            EXPECT_EQ(r.key, "KXS-AVAHI-7");
            EXPECT_FALSE(r.useTls);
        }
        browser.stop();
    }
}

}  // namespace
