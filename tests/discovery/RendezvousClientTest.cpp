// The rendezvous client: its datagram layouts, and registration, meeting,
// wrong PIN, keep-alive silence and forged datagrams against the test
// rendezvous service in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "discovery/RendezvousLab.h"
#include "discovery/rendezvous/RendezvousClient.h"
#include "discovery/rendezvous/RendezvousWire.h"
#include "os/Fd.h"

using namespace rendezvous;
using namespace rdvtest;
using namespace std::chrono_literals;

namespace {

// Fills each byte of the id with `first` plus its index, wrapping through the uint8_t cast. With
// the 16-byte id the register layout below expects, idFrom(0x10) runs 0x10 through 0x1F, so a
// field shifted by even one byte shows up as a wrong value.
TetherlyId idFrom(uint8_t first) {
    TetherlyId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + i);
    return id;
}

// True when every byte in the half-open range [from, to) is zero; `to` defaults to the end of the
// datagram. The caller keeps from <= to <= datagramSize, because the iterators are not checked.
bool allZeroFrom(const Datagram& d, size_t from, size_t to = datagramSize) {
    return std::all_of(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(to),
                       [](uint8_t b) { return b == 0; });
}

TEST(RendezvousWire, LayoutsPutEveryFieldInItsPlace) {
    PublicKey pub;
    // Every key byte differs (0x80, 0x81, …), so a key copied at the wrong offset or in the wrong
    // order fails the memcmp below.
    for (size_t i = 0; i < pub.size(); ++i) pub[i] = static_cast<uint8_t>(0x80 + i);
    const Datagram hello = buildClientHello(pub);
    // Hello layout: the type byte at 0, zeros at 1..4, the 32-byte key at 5..36, and zeros from 37
    // to the end.
    EXPECT_EQ(hello[0], RDV_CLIENT_HELLO);
    EXPECT_TRUE(allZeroFrom(hello, 1, 5));
    EXPECT_EQ(std::memcmp(hello.data() + 5, pub.data(), 32), 0);
    EXPECT_TRUE(allZeroFrom(hello, 37));

    // The endpoint is given already in network order, and the expected bytes at offset 30 are 0x12
    // 0x34 then 10.77.0.2. So the builder must copy these fields as they stand, with no second
    // byte swap.
    const Endpoint local{htons(0x1234), htonl(0x0A4D0002)};
    // Register layout traced: type byte 3, then 0x01020304 big-endian at 1..4, the id at 5..20,
    // the {9,8,7,6} group at 21..24, the {0xA..0xD} group at 25..28, the 0 argument at 29, the
    // endpoint at 30..35, and zeros from 36.
    const Datagram reg = buildRegister(0x01020304, idFrom(0x10), {9, 8, 7, 6}, {0xA, 0xB, 0xC, 0xD}, 0, local);
    const uint8_t head[] = {3, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(reg.data(), head, sizeof head), 0);
    EXPECT_EQ(reg[5], 0x10);
    EXPECT_EQ(reg[20], 0x1F);
    EXPECT_EQ(reg[21], 9);
    EXPECT_EQ(reg[25], 0xA);
    EXPECT_EQ(reg[29], 0);
    const uint8_t endpoint[] = {0x12, 0x34, 10, 77, 0, 2};
    EXPECT_EQ(std::memcmp(reg.data() + 30, endpoint, sizeof endpoint), 0);
    EXPECT_TRUE(allZeroFrom(reg, 36));

    // The text is 47 characters. The parsed identity keeps only its first 36, leaving room for the
    // terminator in the identity field.
    const char* longText = "an identity text longer than thirty-seven bytes";
    const Datagram probe = buildPeerProbe(7, idFrom(1), SessionKey{}, longText);
    Message m;
    ASSERT_TRUE(parseDatagram(probe.data(), probe.size(), m));
    EXPECT_EQ(m.type, RDV_PEER_PROBE);
    EXPECT_EQ(m.sessionId, 7u);
    EXPECT_EQ(m.id, idFrom(1));
    EXPECT_EQ(std::string(m.identity.data()), std::string(longText, 36));

    Identity identity{};
    std::strcpy(identity.data(), "client");
    SessionKey key;
    key.fill(0x5A);
    // With every key byte 0x5A, checking offsets 58 and 89 pins the 32-byte key to exactly 58..89
    // of the reply.
    const Datagram reply = buildPeerProbeReply(9, idFrom(2), identity, key);
    ASSERT_TRUE(parseDatagram(reply.data(), reply.size(), m));
    EXPECT_EQ(m.type, RDV_PEER_PROBE_REPLY);
    EXPECT_STREQ(m.identity.data(), "client");
    EXPECT_EQ(m.key, key);
    EXPECT_EQ(reply[58], 0x5A);
    EXPECT_EQ(reply[89], 0x5A);

    // Confirm carries its 32-bit value big-endian at 1..4, so byte 1 is the high byte 0xA0.
    // Everything after it is zero.
    const Datagram confirm = buildPeerConfirm(0xA0B0C0D0);
    EXPECT_EQ(confirm[1], 0xA0);
    EXPECT_TRUE(allZeroFrom(confirm, 5));
    // A keep-alive built with 0 is just its type byte followed by zeros.
    EXPECT_TRUE(allZeroFrom(buildKeepAlive(0), 1) && buildKeepAlive(0)[0] == RDV_KEEPALIVE);
}

TEST(RendezvousWire, ParserTakesNinetyBytesAndBoundsTheIdentity) {
    // 91 bytes of 'x' after the type byte. The identity region is therefore full of non-zero
    // bytes, and the parser must terminate it itself.
    std::vector<uint8_t> bytes(91, 'x');
    bytes[0] = RDV_PEER_PROBE;
    Message m;
    // The parser accepts longer input but reads only 90 bytes. It rejects 89, so 90 is the minimum
    // length.
    ASSERT_TRUE(parseDatagram(bytes.data(), bytes.size(), m));  // the first 90
    EXPECT_EQ(std::strlen(m.identity.data()), identityBytes - 1);
    EXPECT_FALSE(parseDatagram(bytes.data(), 89, m));

    // Peer-addresses layout: the endpoint parsed as `second` sits at 37..42 and `first` at 43..48,
    // each a big-endian port followed by the four address bytes.
    Datagram addresses{};
    addresses[0] = RDV_PEER_ADDRESSES;
    const uint8_t second[] = {0x1F, 0x90, 10, 0, 0, 2}, first[] = {0x1F, 0x91, 10, 0, 0, 3};
    std::memcpy(addresses.data() + 37, second, 6);
    std::memcpy(addresses.data() + 43, first, 6);
    ASSERT_TRUE(parseDatagram(addresses.data(), addresses.size(), m));
    // The checks go through toSockaddr for `second` but use the raw fields for `first`. Both must
    // come out in network order.
    EXPECT_EQ(ntohs(m.second.toSockaddr().sin_port), 0x1F90);
    EXPECT_EQ(ntohl(m.second.toSockaddr().sin_addr.s_addr), 0x0A000002u);
    EXPECT_EQ(ntohs(m.first.port), 0x1F91);
    EXPECT_EQ(ntohl(m.first.address), 0x0A000003u);
}

TEST(RendezvousWire, CipherRoundTripsAndDependsOnTheKey) {
    // Only one key is checked for the round trip. The test shows that a different key changes the
    // sealed bytes and that the same key restores the plain datagram exactly.
    const Datagram plain = buildConnectRequest(42, idFrom(3), {1, 2, 3, 4});
    SessionKey a, b;
    a.fill(1);
    b.fill(2);
    Datagram sealed, other, opened;
    ASSERT_TRUE(encryptDatagram(a, plain, sealed));
    ASSERT_TRUE(encryptDatagram(b, plain, other));
    EXPECT_NE(sealed, plain);
    EXPECT_NE(sealed, other);
    ASSERT_TRUE(decryptDatagram(a, sealed.data(), opened));
    EXPECT_EQ(opened, plain);
}

// Builds an IPv4 endpoint with the port and address in network order, as endpointRefusal and bind
// expect.
sockaddr_in endpointOf(const std::string& address, uint16_t port) {
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &e.sin_addr);
    return e;
}

// What the service names as the peer's endpoints decides where this client
// sends: only addresses a peer can have get a probe.
TEST(RendezvousEndpoints, OnlyAddressesAPeerCanHaveAreProbed) {
    const sockaddr_in own = endpointOf("10.77.0.1", 40000), service = endpointOf("10.77.0.1", 443);
    in_addr directed{};
    inet_pton(AF_INET, "10.77.0.255", &directed);
    const std::vector<in_addr> broadcasts{directed};
    struct Case {
        const char* address;
        uint16_t port;
        const char* refusal;  // null: probed
    };
    const Case cases[] = {
        {"0.0.0.0", 5000, "unspecified address"},
        {"0.1.2.3", 5000, "unspecified address"},
        {"192.0.2.7", 0, "port 0"},
        {"255.255.255.255", 5000, "broadcast address"},
        {"10.77.0.255", 5000, "broadcast address"},
        {"224.0.0.1", 5000, "multicast address"},
        {"239.255.255.250", 1900, "multicast address"},
        {"240.0.0.1", 5000, "reserved address"},
        {"127.0.0.1", 5000, "loopback address"},
        {"127.0.0.53", 53, "loopback address"},
        {"10.77.0.1", 40000, "this client's own socket"},
        {"10.77.0.1", 443, "the rendezvous service"},
        {"10.77.0.1", 40001, nullptr},  // another socket of the same host: a peer may be there
        {"10.77.0.254", 5000, nullptr},
        {"192.0.2.7", 40000, nullptr},
        {"223.255.255.254", 65535, nullptr},
    };
    // Null refusals are mapped to "probed" on both sides, so a mismatch prints two readable
    // strings. SCOPED_TRACE names the failing endpoint.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        const char* refusal = endpointRefusal(endpointOf(c.address, c.port), own, service, broadcasts);
        EXPECT_EQ(std::string(refusal ? refusal : "probed"), std::string(c.refusal ? c.refusal : "probed"));
    }
}

// SetUp skips every test of this fixture when a network namespace cannot be made. One random
// source is shared by all clients a test creates.
class RendezvousNet : public ::testing::Test {
protected:
    void SetUp() override { NETLAB_SKIP_UNLESS_POSSIBLE(); }

    RandomSource random;
};

// The service refuses the first local address. Registration must then fall back to the second
// address and keep the socket bound there.
TEST_F(RendezvousNet, RefusedOnTheFirstAddressRegistersFromTheSecond) {
    RendezvousLab lab;
    ASSERT_TRUE(lab.up(2, {"--refuse-from", localAddress(0)})) << lab.error();
    Recorder recorder("client");
    RendezvousClient client(lab.options(idFrom(1), {1, 2, 3, 4}), recorder, random);
    {
        // registerOnce runs inside the lab namespace, so the sockets it makes belong to that
        // namespace's addresses. The guard's scope ends right after.
        netlab::ScopedNetns in(lab.ns());
        ASSERT_TRUE(client.registerOnce());
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // getsockname on the kept socket proves that it is the one bound to the second address, not
    // the refused first one.
    ASSERT_EQ(getsockname(client.registeredSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_EQ(std::string(inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text)), localAddress(1));

    const auto lines = lab.linesUntilMark();
    const std::string port = std::to_string(ntohs(bound.sin_port));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("HELLO " + localAddress(0) + ":", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("REFUSED " + localAddress(0) + ":", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "HELLO " + localAddress(1) + ":" + port);
    // Identifier, mode 0, where it came from, what the client says it is, PIN.
    EXPECT_EQ(lines[3], "REGISTERED " + hex(idFrom(1).data(), 16) + " 0 " + localAddress(1) + ":" + port + " " +
                            localAddress(1) + ":" + port + " 01020304");
    MutexLock guard(recorder.lock);
    // The recorder saw status 0 and then 1, in that order.
    EXPECT_EQ(recorder.state.statuses, (std::vector<uint8_t>{0, 1}));
}

TEST_F(RendezvousNet, RegistersFromTheFirstEightAddressesOnly) {
    RendezvousLab lab;
    // Ten addresses, all refused. The client must try only the first eight, in order, then fail
    // and keep no socket, so registeredSocket is -1.
    ASSERT_TRUE(lab.up(10, {"--refuse-from", "all"})) << lab.error();
    Recorder recorder("client");
    RendezvousClient client(lab.options(idFrom(1), {1, 2, 3, 4}), recorder, random);
    {
        netlab::ScopedNetns in(lab.ns());
        EXPECT_FALSE(client.registerOnce());
    }
    EXPECT_EQ(client.registeredSocket(), -1);
    std::vector<std::string> hellos;
    for (const auto& line : lab.linesUntilMark())
        if (line.rfind("HELLO ", 0) == 0) hellos.push_back(line.substr(6, line.find(':') - 6));
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(localAddress(i));
    EXPECT_EQ(hellos, expected);
}

// A client and a server peer (a second client of mode 1) meet; each gets the
// socket, and the two sockets reach each other directly.
struct Meeting {
    // The server end is a second client in mode 1 registered with serverPin. The client end's
    // recorder asks for serverId with askedPin, so a different askedPin produces the wrong-PIN
    // case. Both clients are constructed while the guard holds the lab namespace.
    Meeting(RendezvousLab& lab, RandomSource& random, const TetherlyPin& askedPin, uint8_t keepAlive = 10)
        : server("kx-test-server"), client("client") {
        RendezvousOptions serverOptions = lab.options(serverId, serverPin);
        serverOptions.mode = 1;
        client.wanted.emplace(serverId, askedPin);
        RendezvousOptions clientOptions = lab.options(clientId, {5, 6, 7, 8});
        clientOptions.expectedPeer = serverId;
        clientOptions.keepAliveSeconds = keepAlive;
        netlab::ScopedNetns in(lab.ns());
        serverEnd = std::make_unique<RendezvousClient>(serverOptions, server, random);
        clientEnd = std::make_unique<RendezvousClient>(clientOptions, client, random);
    }
    // Threads made in the namespace live there.
    bool startServer(RendezvousLab& lab) {
        netlab::ScopedNetns in(lab.ns());
        return serverEnd->start();
    }
    bool startClient(RendezvousLab& lab) {
        netlab::ScopedNetns in(lab.ns());
        return clientEnd->start();
    }

    // These defaults are set before the constructor body runs, so serverId and serverPin are ready
    // when the options are built.
    const TetherlyId serverId = idFrom(0x40), clientId = idFrom(0x60);
    const TetherlyPin serverPin{0x11, 0x22, 0x33, 0x44};
    Recorder server, client;
    std::unique_ptr<RendezvousClient> serverEnd, clientEnd;
};

TEST_F(RendezvousNet, ClientAndServerMeetAndGetAPunchedPath) {
    RendezvousLab lab;
    // The client is started only after the service has logged the server's registration, so the
    // service knows the server when the client's request arrives.
    ASSERT_TRUE(lab.up(2)) << lab.error();
    Meeting meeting(lab, random, {0x11, 0x22, 0x33, 0x44});
    ASSERT_TRUE(meeting.startServer(lab));
    ASSERT_TRUE(lab.waitLine("REGISTERED " + hex(meeting.serverId.data(), 16))) << lab.transcript();
    ASSERT_TRUE(meeting.startClient(lab));
    ASSERT_TRUE(lab.waitLine("INTRODUCED")) << lab.transcript();

    // Each side must report a link and exactly one disconnect: the path is handed over and the
    // attempt then ends by itself, which lets join return.
    for (Recorder* side : {&meeting.client, &meeting.server})
        ASSERT_TRUE(side->waitFor([](const Recorder::State& s) { return s.link && s.disconnects == 1; }));
    meeting.clientEnd->join();
    meeting.serverEnd->join();
    MutexLock c(meeting.client.lock), s(meeting.server.lock);
    const PunchedPath& atClient = *meeting.client.state.link;
    const PunchedPath& atServer = *meeting.server.state.link;
    EXPECT_EQ(atClient.peerId, meeting.serverId);
    EXPECT_EQ(atServer.peerId, meeting.clientId);
    EXPECT_NE(atClient.role, atServer.role);  // one waits, the other connects
    // The keys cross: each end's own key is the key the other end holds for its peer.
    EXPECT_EQ(atClient.ownKey, atServer.peerKey);
    EXPECT_EQ(atServer.ownKey, atClient.peerKey);
    sockaddr_in source{};
    // Checked in both directions. The source address the server's socket sees must equal the
    // address the server recorded for its peer, so the recorded address is the real one on the
    // path.
    EXPECT_TRUE(passes(atClient.socket, atClient.peerAddress, atServer.socket, &source));
    EXPECT_EQ(std::memcmp(&source, &atServer.peerAddress, sizeof source), 0);
    EXPECT_TRUE(passes(atServer.socket, atServer.peerAddress, atClient.socket));
}

TEST_F(RendezvousNet, WrongPinIsReportedAndTheAttemptGoesOnUntilStopped) {
    RendezvousLab lab;
    ASSERT_TRUE(lab.up(1)) << lab.error();
    // The asked PIN differs from the server's only in the last byte (0x45 against 0x44).
    Meeting meeting(lab, random, {0x11, 0x22, 0x33, 0x45});
    ASSERT_TRUE(meeting.startServer(lab));
    ASSERT_TRUE(lab.waitLine("REGISTERED")) << lab.transcript();
    ASSERT_TRUE(meeting.startClient(lab));
    ASSERT_TRUE(lab.waitLine("WRONGPIN")) << lab.transcript();
    ASSERT_TRUE(meeting.client.waitFor([&](const Recorder::State& s) { return !s.wrongPins.empty(); }));
    {
        MutexLock guard(meeting.client.lock);
        // Exactly one wrong-PIN report, carrying the server's id and the PIN that was asked. There
        // is no disconnect yet, because the attempt keeps running after the report.
        EXPECT_EQ(meeting.client.state.wrongPins.size(), 1u);
        EXPECT_EQ(meeting.client.state.wrongPins[0].first, meeting.serverId);
        EXPECT_EQ(meeting.client.state.wrongPins[0].second, (TetherlyPin{0x11, 0x22, 0x33, 0x45}));
        EXPECT_EQ(meeting.client.state.disconnects, 0);
    }
    // Only an explicit stop ends this attempt. Afterwards there is exactly one disconnect and no
    // link was ever handed over.
    meeting.clientEnd->requestStop();
    meeting.clientEnd->join();
    MutexLock guard(meeting.client.lock);
    EXPECT_EQ(meeting.client.state.disconnects, 1);
    EXPECT_FALSE(meeting.client.state.link);
}

TEST_F(RendezvousNet, KeepAliveSilenceEndsTheSession) {
    RendezvousLab lab;
    // The service never acknowledges keep-alives.
    ASSERT_TRUE(lab.up(1, {"--no-keepalive-ack"})) << lab.error();
    Recorder recorder("client");
    // No peer ever registers with id 0x70, so the session stays open waiting, and only keep-alive
    // silence can end it.
    recorder.wanted.emplace(idFrom(0x70), TetherlyPin{1, 1, 1, 1});  // nobody: no answer
    RendezvousOptions options = lab.options(idFrom(1), {1, 2, 3, 4});
    // One second, the shortest interval, keeps the wait for silence short.
    options.keepAliveSeconds = 1;
    std::unique_ptr<RendezvousClient> client;
    {
        netlab::ScopedNetns in(lab.ns());
        client = std::make_unique<RendezvousClient>(options, recorder, random);
        ASSERT_TRUE(client->start());
    }
    ASSERT_TRUE(lab.waitLine("KEEPALIVE")) << lab.transcript();
    ASSERT_TRUE(recorder.waitFor([&](const Recorder::State& s) { return s.disconnects == 1; }));
    // No requestStop here: join returns because the missing acknowledgements ended the session on
    // their own.
    client->join();  // the session ended the attempt by itself
    MutexLock guard(recorder.lock);
    EXPECT_FALSE(recorder.state.link);
}

TEST_F(RendezvousNet, ForgedDatagramsFromOtherSendersAreDropped) {
    RendezvousLab lab;
    // The service sends the client datagrams from a socket other than its own.
    ASSERT_TRUE(lab.up(2, {"--forge"})) << lab.error();
    Meeting meeting(lab, random, {0x11, 0x22, 0x33, 0x44});
    ASSERT_TRUE(meeting.startServer(lab));
    ASSERT_TRUE(lab.waitLine("REGISTERED")) << lab.transcript();
    ASSERT_TRUE(meeting.startClient(lab));
    ASSERT_TRUE(lab.waitLine("FORGED")) << lab.transcript();
    // The client still meets the real server, shown by its single disconnect after a link; the
    // link is checked below.
    ASSERT_TRUE(meeting.client.waitFor([&](const Recorder::State& s) { return s.disconnects == 1; }));
    // The forged datagrams reached the client before the real introduction:
    // had any been taken, the client would have answered the forging socket
    // before it met the server.
    for (const auto& line : lab.linesUntilMark()) EXPECT_EQ(line.rfind("FORGER_GOT", 0), std::string::npos) << line;
    // The check is repeated on the lines after the mark, so a late answer to the forging socket is
    // caught too.
    for (const auto& line : lab.lines()) EXPECT_EQ(line.rfind("FORGER_GOT", 0), std::string::npos) << line;
    MutexLock guard(meeting.client.lock);
    // No forged datagram was taken as a wrong-PIN answer, and the only link goes to the real
    // server.
    EXPECT_TRUE(meeting.client.state.wrongPins.empty());
    ASSERT_TRUE(meeting.client.state.link);
    EXPECT_EQ(meeting.client.state.link->peerId, meeting.serverId);
}

// A hostile service answers the connect request with hundreds of
// introductions naming a third address of the namespace (where a socket
// counts what arrives) or addresses no peer has: one probe pair goes out in
// the session, to the endpoints a peer may have, and what was refused or
// ignored is said once.
TEST_F(RendezvousNet, AHostileServiceGetsOneProbePairASession) {
    // 300 introductions per case. The expected outcome is one probe pair and one summary log line,
    // however many of these arrive.
    constexpr int flood = 300;
    struct Case {
        const char* name;
        // Endpoints named; "counter" is the counting socket, "service" the
        // service's own.
        const char* first;
        const char* second;
        // Both endpoints naming the counter give 2 probes, one per endpoint. With one endpoint
        // refused, 1 probe arrives; with both refused, none does.
        size_t probes;  // that reach the counting socket
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"both endpoints at the third address", "counter", "counter", 2, {}},
        {"a broadcast endpoint and the third address",
         "255.255.255.255:7",
         "counter",
         1,
         {"255.255.255.255:7 (broadcast address)"}},
        {"the service itself and a multicast group",
         "service",
         "224.0.0.9:7",
         0,
         {"service (the rendezvous service)", "224.0.0.9:7 (multicast address)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendezvousLab lab;
        ASSERT_TRUE(lab.up(2)) << lab.error();
        // The counting socket on the namespace's second address; the client
        // registers from the first.
        sockaddr_in counted = endpointOf(localAddress(1), 0);
        os::Fd counter;
        {
            netlab::ScopedNetns in(lab.ns());
            // The counting socket is made inside the namespace so that its address is the
            // namespace's second address.
            counter = os::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            socklen_t length = sizeof counted;
            ASSERT_EQ(bind(counter.get(), reinterpret_cast<const sockaddr*>(&counted), sizeof counted), 0);
            ASSERT_EQ(getsockname(counter.get(), reinterpret_cast<sockaddr*>(&counted), &length), 0);
        }
        // Turns the placeholders into "address:port" text: the counter's bound port, or the
        // service's address and port. Any other text is passed through as is.
        const auto named = [&](const std::string& what) {
            if (what == "counter") return localAddress(1) + ":" + std::to_string(ntohs(counted.sin_port));
            if (what == "service") return std::string(serviceAddress) + ":" + std::to_string(lab.port());
            return what;
        };
        // The service is told to flood, and confirms with WILL-FLOOD, before the client exists.
        // The flood therefore answers the client's very first connect request.
        ASSERT_TRUE(
            lab.tell("FLOOD-ADDRESSES " + std::to_string(flood) + " " + named(c.first) + " " + named(c.second)));
        ASSERT_TRUE(lab.waitLine("WILL-FLOOD")) << lab.transcript();

        Recorder recorder("client");
        const TetherlyPin pin{1, 2, 3, 4};
        // The client asks for id 0x70, which no peer registers, using its own PIN.
        recorder.wanted.emplace(idFrom(0x70), pin);
        std::unique_ptr<RendezvousClient> client;
        {
            netlab::ScopedNetns in(lab.ns());
            client = std::make_unique<RendezvousClient>(lab.options(idFrom(1), pin), recorder, random);
            ASSERT_TRUE(client->start());
        }
        ASSERT_TRUE(lab.waitLine("FLOODED")) << lab.transcript();
        // The marks come after the flood on the same path: once one is
        // heard, every introduction that arrived has been handled.
        ASSERT_TRUE(recorder.waitFor([](const Recorder::State& s) { return !s.wrongPins.empty(); }));
        // Once the client is joined, no more probes can leave it.
        lab.tell("QUIET");
        client->requestStop();
        client->join();  // the sender is done: all it sent is on its way

        size_t probes = 0;
        // Only when probes are expected, wait up to the scaled 20 seconds for the first to arrive.
        // Then drain without blocking until recv fails, with the loop capped at 100000 reads.
        if (c.probes > 0) {
            pollfd p{counter.get(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, static_cast<int>(kxtest::scaled(20s).count())), 1);
        }
        for (int guard = 0; guard < 100000; ++guard) {
            char buffer[128];
            if (recv(counter.get(), buffer, sizeof buffer, MSG_DONTWAIT) < 0) break;
            ++probes;
        }
        EXPECT_EQ(probes, c.probes);
        MutexLock guard(recorder.lock);
        std::vector<std::string> refusals, ignored;
        // Sorts the client's log into refusal lines and lines counting the ignored rest of the
        // flood.
        for (const auto& line : recorder.state.logs) {
            if (line.rfind("Rendezvous service named endpoints that are no peer's", 0) == 0) refusals.push_back(line);
            if (line.rfind("Rendezvous service sent ", 0) == 0) ignored.push_back(line);
        }
        // All refused endpoints of a session go into a single refusal line, or none when nothing
        // was refused.
        ASSERT_EQ(refusals.size(), c.refused.empty() ? 0u : 1u);
        for (std::string part : c.refused) {
            // Swaps the leading "service" for the real endpoint and keeps the rest from its
            // following space. "service (the rendezvous service)" becomes "<service
            // address>:<port> (the rendezvous service)".
            if (part.rfind("service ", 0) == 0) part = named("service") + part.substr(7);
            EXPECT_NE(refusals[0].find(part), std::string::npos) << part << " in " << refusals[0];
        }
        // The rest of the flood (whatever of it UDP delivered) is counted
        // in one line.
        ASSERT_EQ(ignored.size(), 1u);
        EXPECT_NE(ignored[0].find("more peer addresses in one session: the probes went out once"), std::string::npos);
    }
}

// However many datagrams a session is asked to send before its sender runs,
// its queue holds a bounded count; the rest are dropped and counted once.
TEST_F(RendezvousNet, SendQueueHoldsABoundedCount) {
    // Far more requests than the queue may hold.
    constexpr int asked = 1000;
    RendezvousLab lab;
    ASSERT_TRUE(lab.up(1)) << lab.error();
    struct Asking : Recorder {
        Asking() : Recorder("client") {}
        // Called once registration is done. It queues all 1000 requests from inside the callback,
        // before the sender has run.
        void registered(RendezvousClient& client) override {
            for (int i = 0; i < asked; ++i) client.requestPeer(idFrom(0x70), TetherlyPin{1, 1, 1, 1});
        }
    } recorder;
    std::unique_ptr<RendezvousClient> client;
    {
        netlab::ScopedNetns in(lab.ns());
        client = std::make_unique<RendezvousClient>(lab.options(idFrom(1), {1, 2, 3, 4}), recorder, random);
        ASSERT_TRUE(client->start());
    }
    // The first CONNECT line shows that the sender has started emptying the queue.
    ASSERT_TRUE(lab.waitLine("CONNECT")) << lab.transcript();
    // The sender empties the queue; nothing else adds to it meanwhile.
    for (int guard = 0; guard < 2000 && client->queuedDatagrams() > 0; ++guard) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(client->queuedDatagrams(), 0u);
    client->requestStop();
    client->join();
    // The count starts at 1 for the CONNECT line consumed by waitLine. Each later line beginning
    // "CONNECT " adds one.
    size_t connects = 1;  // the one waited for
    for (const auto& line : lab.linesUntilMark()) connects += line.rfind("CONNECT ", 0) == 0;
    EXPECT_LE(connects, RendezvousClient::maxQueuedDatagrams);
    MutexLock guard(recorder.lock);
    // The expected text is built from 1000 minus the queue limit. It must appear exactly once
    // among the logs, not once per dropped datagram.
    const std::string dropped =
        "Rendezvous session dropped " + std::to_string(asked - static_cast<int>(RendezvousClient::maxQueuedDatagrams)) +
        " datagrams past its send queue of " + std::to_string(RendezvousClient::maxQueuedDatagrams);
    EXPECT_EQ(std::count(recorder.state.logs.begin(), recorder.state.logs.end(), dropped), 1) << dropped;
}

}  // namespace

namespace {

// Two sites, each behind a router that masquerades, joined through an
// "internet" namespace that runs the rendezvous service:
//   client 10.78.1.2 - 10.78.1.1 natA 10.78.10.2 - 10.78.10.1 internet
//   server 10.78.2.2 - 10.78.2.1 natB 10.78.20.2 - 10.78.20.1 internet
// Neither site can reach the other until both have sent through their router:
// the first probe that reaches a router unasked is dropped there.
class NatLab {
public:
    // Looks up ip and nft first, and fails with the message the test matches to skip when either
    // is missing. Then it links the namespaces, sets default routes, enables forwarding, and adds
    // masquerading. Routes come after the links because each gateway must already be reachable on
    // an up interface. The chain stops at the first failing step, with error_ set by that step.
    bool up() {
        ip = netlab::ipCommand();
        nft = findNft();
        if (ip.empty() || nft.empty()) return fail("needs ip(8) and nft(8)");
        return link(internet, "kxia", "10.78.10.1/24", natA, "kxaw", "10.78.10.2/24") &&
               link(internet, "kxib", "10.78.20.1/24", natB, "kxbw", "10.78.20.2/24") &&
               link(natA, "kxal", "10.78.1.1/24", client, "kxc", "10.78.1.2/24") &&
               link(natB, "kxbl", "10.78.2.1/24", server, "kxs", "10.78.2.2/24") &&
               run(client, {ip, "route", "add", "default", "via", "10.78.1.1"}) &&
               run(server, {ip, "route", "add", "default", "via", "10.78.2.1"}) &&
               run(natA, {ip, "route", "add", "default", "via", "10.78.10.1"}) &&
               run(natB, {ip, "route", "add", "default", "via", "10.78.20.1"}) && forward(internet) && forward(natA) &&
               forward(natB) && masquerade(natA, "kxaw") && masquerade(natB, "kxbw");
    }
    const std::string& error() const { return error_; }

    netlab::NetNamespace internet, natA, natB, client, server;

private:
    // Returns the first of the two paths that is executable, or an empty string when neither is.
    static std::string findNft() {
        for (const char* path : {"/usr/sbin/nft", "/sbin/nft"})
            if (access(path, X_OK) == 0) return path;
        return std::string();
    }
    // Stores the reason and returns false, so it can end a chain of && steps.
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    // Runs the command inside the namespace and leaves any failure text in error_.
    bool run(const netlab::NetNamespace& ns, const std::vector<std::string>& argv) {
        return netlab::runIn(ns, argv, &error_);
    }
    // Creates the veth pair in `a`, moves the peer end into `b` by that namespace's path, then
    // addresses and raises both ends and each side's loopback.
    bool link(const netlab::NetNamespace& a, const std::string& aName, const std::string& aAddress,
              const netlab::NetNamespace& b, const std::string& bName, const std::string& bAddress) {
        return run(a, {ip, "link", "add", aName, "type", "veth", "peer", "name", bName, "netns", b.path()}) &&
               run(a, {ip, "addr", "add", aAddress, "dev", aName}) && run(a, {ip, "link", "set", aName, "up"}) &&
               run(a, {ip, "link", "set", "lo", "up"}) && run(b, {ip, "addr", "add", bAddress, "dev", bName}) &&
               run(b, {ip, "link", "set", bName, "up"}) && run(b, {ip, "link", "set", "lo", "up"});
    }
    // Runs inside the namespace, so forwarding is enabled only for that namespace's stack.
    bool forward(const netlab::NetNamespace& ns) {
        return run(ns, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    }
    // Like a home router: outgoing traffic takes the router's address, and
    // nothing unasked comes in (dropped before the kernel keeps track of it,
    // so it cannot take a mapping's port).
    bool masquerade(const netlab::NetNamespace& ns, const std::string& wan) {
        // The drop rule sits on the input hook and matches only conntrack state "new" arriving on
        // the WAN interface. Replies to traffic the router already masqueraded out still pass.
        return run(ns, {nft, "add", "table", "ip", "kxnat"}) &&
               run(ns, {nft, "add", "chain", "ip", "kxnat", "in", "{ type filter hook input priority 0; }"}) &&
               run(ns, {nft, "add", "rule", "ip", "kxnat", "in", "iifname", wan, "ct", "state", "new", "drop"}) &&
               run(ns, {nft, "add", "chain", "ip", "kxnat", "out", "{ type nat hook postrouting priority 100; }"}) &&
               run(ns, {nft, "add", "rule", "ip", "kxnat", "out", "oifname", wan, "masquerade"});
    }

    std::string ip, nft, error_;
};

TEST(RendezvousNatNet, APathIsPunchedThroughTwoMasqueradingRouters) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    NatLab nat;
    if (!nat.up()) {
        // Only missing tools skip the test. Any other setup failure is a test failure.
        if (nat.error() == "needs ip(8) and nft(8)") GTEST_SKIP() << nat.error();
        FAIL() << nat.error();
    }
    // The service runs in the "internet" namespace, bound to natA's uplink address 10.78.10.1. Its
    // first output line must announce its port.
    netlab::Child service = netlab::spawnIn(
        nat.internet,
        {"/usr/bin/python3", KX_SOURCE_DIR "/tests/discovery/rendezvous_service.py", "--bind", "10.78.10.1"});
    const auto first = service.readLine(kxtest::scaled(20s));
    ASSERT_TRUE(first && first->rfind("PORT ", 0) == 0) << service.stderrText();
    const std::string port = first->substr(5);

    RandomSource random;
    TetherlyId serverId, clientId;
    serverId.fill(0x42);
    clientId.fill(0x43);
    const TetherlyPin pin{9, 9, 9, 9};
    // Both ends share one PIN and differ only in id and mode. The server end uses mode 1.
    const auto options = [&](const TetherlyId& id, uint8_t mode) {
        RendezvousOptions o;
        o.host = "10.78.10.1";
        o.port = port;
        o.ownId = id;
        o.ownPin = pin;
        o.mode = mode;
        return o;
    };
    Recorder server("kx-test-server"), client("client");
    client.wanted.emplace(serverId, pin);
    RendezvousOptions clientOptions = options(clientId, 0);
    clientOptions.expectedPeer = serverId;
    std::unique_ptr<RendezvousClient> serverEnd, clientEnd;
    {
        netlab::ScopedNetns in(nat.server);
        serverEnd = std::make_unique<RendezvousClient>(options(serverId, 1), server, random);
        ASSERT_TRUE(serverEnd->start());
    }
    std::optional<std::string> line;
    // Reads at most about ten lines before REGISTERED appears, and stops early when no line comes
    // within the timeout.
    for (int i = 0; i < 10 && (line = service.readLine(kxtest::scaled(20s))) && line->rfind("REGISTERED", 0) != 0;) ++i;
    ASSERT_TRUE(line && line->find(" 10.78.20.2:") != std::string::npos) << (line ? *line : "no line");
    {
        netlab::ScopedNetns in(nat.client);
        clientEnd = std::make_unique<RendezvousClient>(clientOptions, client, random);
        ASSERT_TRUE(clientEnd->start());
    }
    // As in the direct meeting, each side must hand over a link and then end its attempt once.
    for (Recorder* side : {&client, &server})
        ASSERT_TRUE(side->waitFor([](const Recorder::State& s) { return s.link && s.disconnects == 1; }));
    clientEnd->join();
    serverEnd->join();
    MutexLock c(client.lock), s(server.lock);
    EXPECT_NE(client.state.link->role, server.state.link->role);
    // Each end sees the other's router, never its private address.
    const auto& seenByClient = reinterpret_cast<const sockaddr_in&>(client.state.link->peerAddress);
    const auto& seenByServer = reinterpret_cast<const sockaddr_in&>(server.state.link->peerAddress);
    EXPECT_EQ(ntohl(seenByClient.sin_addr.s_addr), 0x0A4E1402u);  // 10.78.20.2
    EXPECT_EQ(ntohl(seenByServer.sin_addr.s_addr), 0x0A4E0A02u);  // 10.78.10.2
    // Datagrams must pass both ways through both routers, which the drop rules allow only for
    // mappings both ends opened.
    EXPECT_TRUE(passes(client.state.link->socket, client.state.link->peerAddress, server.state.link->socket));
    EXPECT_TRUE(passes(server.state.link->socket, server.state.link->peerAddress, client.state.link->socket));
}

}  // namespace
