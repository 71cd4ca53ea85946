// The Tetherly stream over its reliable-UDP peer link, against a server
// end on ENet (support/TetherlyPeer) on loopback UDP sockets: both roles,
// transfers of many packets both ways, byte-stream reads over packets, the
// close at every stage, a peer that vanishes, and TLS to the scripted test
// server relayed over the link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/TetherlyStream.h"
#include "events/EventBus.h"
#include "link/Connection.h"
#include "link/TlsStream.h"
#include "support/ConnectionStates.h"
#include "support/EventRecorder.h"
#include "support/OsTestKit.h"
#include "support/TempSettings.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/TetherlyPeer.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;
using kxtest::Certificates;
using kxtest::TetherlyPeer;

namespace {

// Upper bound for every wait on the link, the peer, the recorder or the server; the stand-alone
// program's line read passes it through kxtest::scaled first.
constexpr auto kWait = 30s;
// The peer name handed to every stream; the time-out texts check that it comes back through their
// %s.
const wxString kPeerName = "5HueCGU8rMjxEXxiPuD5BDku";
// The Tetherly id of every context the tests make (bytes 1 to 16).
const std::string kAskedIdHex = "0102030405060708090a0b0c0d0e0f10";

// Deterministic test bytes, so both ends can compare whole transfers. The seed is multiplied in
// with 32-bit wrap-around, so seeds 0, 1, 3, 9, 10, 11 and 13 give distinct streams.
std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    // Seed 0 starts the state at 1; the first step makes 1103527590, whose bits above the 16th are
    // 16838, so the first byte is 16838 mod 256 = 198.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

using ostest::writeAll;

// Reads exactly `size` bytes from a plain descriptor; fewer at its end.
std::vector<uint8_t> readAll(int fd, size_t size) {
    // The buffer is sized up front and cut back to what arrived, so a short result tells the
    // caller the descriptor ended or failed early.
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        // A signal interruption retries; end of file or any other error stops the loop with what
        // has been read.
        if (n == 0 || (n < 0 && errno != EINTR)) break;
        if (n > 0) got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Each case gets a fresh pair of loopback UDP sockets (the client's punched socket and the peer's)
// and a Unix socket pair that stands for the server's TCP stream. Tests that loop call TearDown()
// and SetUp() between rounds, because context() and startPeer() take the sockets over.
class TetherlyStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // loopbackUdp fills in each socket's address; the contexts and the peer use these
        // addresses to find each other.
        clientFd = TetherlyPeer::loopbackUdp(clientAddress);
        peerFd = TetherlyPeer::loopbackUdp(peerAddress);
        ASSERT_GE(clientFd, 0);
        ASSERT_GE(peerFd, 0);
        int pair[2];
        // testEnd stays with the test as the server's side of the relay; peerEnd goes to the peer
        // as the stream it relays.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        testEnd = pair[0];
        peerEnd = pair[1];
    }
    void TearDown() override {
        // The peer stops first, so nothing still relays into a descriptor that is closed below.
        // Any descriptor already handed over is -1 and is skipped.
        peer.stop();
        if (peerFd >= 0) ::close(peerFd);
        if (peerEnd >= 0) ::close(peerEnd);
        if (testEnd >= 0) ::close(testEnd);
        if (clientFd >= 0) ::close(clientFd);
    }

    // The context the rendezvous would hand over; the stream takes the
    // client's socket.
    PeerLinkContext context(uint8_t role) {
        PeerLinkContext c;
        std::memcpy(&c.localAddress, &clientAddress, sizeof clientAddress);
        std::memcpy(&c.peerAddress, &peerAddress, sizeof peerAddress);
        c.socket = clientFd;
        // The stream now owns the socket; -1 keeps TearDown from closing it a second time, and a
        // second context() in one round would get no socket.
        clientFd = -1;
        c.role = role;
        // Peer id bytes 1 to 16, which is kAskedIdHex, the id the relayed server's login
        // acknowledgement must name.
        for (size_t i = 0; i < c.peerTetherlyId.size(); ++i) c.peerTetherlyId[i] = static_cast<uint8_t>(i + 1);
        return c;
    }

    // The server end, relaying to `stream` (default: the socket pair), or to
    // nothing with -2.
    void startPeer(uint8_t clientRole, int stream = -1) {
        TetherlyPeer::Options o;
        o.udpSocket = peerFd;
        peerFd = -1;
        o.clientAddress = clientAddress;
        // With client role 1 the peer opens the link; with role 0 it waits for the client to open
        // it.
        o.connect = clientRole == 1;
        // -1 relays to the socket pair and gives up peerEnd. A descriptor of 0 or more is relayed
        // as given. Any other negative value leaves streamFd untouched.
        if (stream == -1) {
            o.streamFd = peerEnd;
            peerEnd = -1;
        } else if (stream >= 0) {
            o.streamFd = stream;
        }
        ASSERT_TRUE(peer.start(o)) << peer.error();
    }

    // The link's plain stream.
    std::unique_ptr<TetherlyStream> plainStream(uint8_t role) {
        // false asks for the plain link with no TLS on top; the TLS cases go through framed() with
        // settings instead.
        return std::make_unique<TetherlyStream>(context(role), kPeerName, false);
    }
    // A connection's framing as the lookup makes it: TLS over the link when
    // `settings` names a CA file.
    std::unique_ptr<Framing> framed(uint8_t role, Settings* settings = nullptr) {
        // Without settings the framing is plain. This is the path BothRoles checks through secure
        // being false.
        return makeTetherlyFraming(settings, context(role), kPeerName);
    }
    // The link under a framing made by framed().
    static TetherlyStream& linkOf(Framing& t) {
        ByteStream& stream = t.byteStream();
        // When secure, the byte stream is the TLS layer and the link lies under it. The casts hold
        // only for framings made by framed().
        return static_cast<TetherlyStream&>(t.secure ? static_cast<TlsStream&>(stream).lowerStream() : stream);
    }

    int clientFd = -1;
    int peerFd = -1;
    int testEnd = -1;
    int peerEnd = -1;
    sockaddr_in clientAddress{};
    sockaddr_in peerAddress{};
    TetherlyPeer peer;
};

// Runs once as each role. Role 1 resets the fixture first, because role 0 used up both UDP sockets
// and the peer.
TEST_F(TetherlyStreamTest, BothRolesCarryTransfersOfManyPacketsBothWays) {
    for (const uint8_t role : {0, 1}) {
        SCOPED_TRACE("role " + std::to_string(role));
        if (role == 1) {
            TearDown();
            SetUp();
        }
        const std::unique_ptr<Framing> framing = framed(role);
        TetherlyStream* const t = &linkOf(*framing);
        // The peer starts after the framing exists but before connect, so neither end waits on a
        // link the other has not begun.
        startPeer(role);
        ASSERT_EQ(framing->connect(), "");
        EXPECT_TRUE(t->serviceRunning());
        EXPECT_EQ(framing->host, "127.0.0.1");
        EXPECT_EQ(framing->port, ntohs(peerAddress.sin_port));
        EXPECT_EQ(framing->transportId[0], 1);
        EXPECT_FALSE(framing->secure);

        // Server to client, read in pieces that cut across the packets.
        const std::vector<uint8_t> down = pattern(1536 * 1024 + 77, role);
        auto writer = std::async(std::launch::async, [&] { return writeAll(testEnd, down.data(), down.size()); });
        std::vector<uint8_t> got(down.size());
        // 871 and 873 sit on either side of 872, the size the refusal test calls one fragment's
        // worth, so reads end inside packets and just past them.
        const size_t pieces[] = {1, 7, 100, 871, 873, 4096, 65536};
        size_t at = 0;
        for (size_t i = 0; at < got.size(); ++i) {
            // Pieces cycle through the seven sizes; the last read is clipped to what remains, and
            // a read may return less than asked.
            const size_t want = std::min(pieces[i % 7], got.size() - at);
            const StreamResult r = t->read(got.data() + at, want);
            ASSERT_TRUE(r.ok()) << "at " << at << " errno " << r.error;
            ASSERT_LE(r.bytes, want);
            at += r.bytes;
        }
        EXPECT_TRUE(writer.get());
        EXPECT_TRUE(got == down);

        // Client to server, each send one reliable packet of many fragments.
        const std::vector<uint8_t> up = pattern(1024 * 1024 + 5, role + 10);
        auto sender = std::async(std::launch::async, [&] {
            for (size_t off = 0; off < up.size();) {
                const size_t n = std::min<size_t>(100000, up.size() - off);
                const StreamResult r = t->write(up.data() + off, n, false);
                if (!r.ok() || r.bytes != n) return false;
                off += n;
            }
            return true;
        });
        // The server side is drained on this thread while the sender runs, so neither end stalls
        // on a full buffer.
        EXPECT_TRUE(readAll(testEnd, up.size()) == up);
        EXPECT_TRUE(sender.get());

        t->close();
        // A close must also stop the link's service thread, not only the stream.
        EXPECT_FALSE(t->serviceRunning());
    }
}

TEST_F(TetherlyStreamTest, AReadSmallerThanAPacketKeepsTheRestForTheNextReads) {
    auto t = plainStream(0);
    startPeer(0);
    ASSERT_EQ(t->connect(), "");
    // A single write of less than the relay's chunk: one link packet.
    const std::vector<uint8_t> sent = pattern(3000, 3);
    ASSERT_TRUE(writeAll(testEnd, sent.data(), sent.size()));
    std::vector<uint8_t> got;
    // 10 + 3 + 2000 bytes leave 987 for the 5000-byte ask, which must return only those; the break
    // fires once all 3000 are in.
    for (const size_t want : {10, 3, 2000, 5000}) {
        std::vector<uint8_t> part(want);
        const StreamResult r = t->read(part.data(), part.size());
        ASSERT_TRUE(r.ok());
        got.insert(got.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        if (got.size() == sent.size()) break;
    }
    EXPECT_TRUE(got == sent);
    // Packets that follow are not lost to the partial reads before.
    ASSERT_TRUE(writeAll(testEnd, sent.data(), 500));
    std::vector<uint8_t> next(500);
    // 499 then 1 byte: the second packet's last byte must wait in the stream's leftover store for
    // the next read.
    ASSERT_EQ(t->read(next.data(), 499).bytes, 499u);
    ASSERT_EQ(t->read(next.data() + 499, 1).bytes, 1u);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), sent.begin()));
}

TEST_F(TetherlyStreamTest, APacketOverTheLinksLimitIsRefusedAndTheLinkGoesOn) {
    auto t = plainStream(0);
    startPeer(0);
    ASSERT_EQ(t->connect(), "");
    // One byte over the limit; the refusal must name EMSGSIZE and leave the link open.
    const std::vector<uint8_t> huge(PeerLink::maximumPacketBytes + 1);
    const StreamResult refused = t->write(huge.data(), huge.size(), false);
    EXPECT_EQ(refused.status, StreamStatus::Failed);
    EXPECT_EQ(refused.error, EMSGSIZE);
    const std::vector<uint8_t> small = pattern(872, 9);  // exactly one fragment's worth
    ASSERT_EQ(t->write(small.data(), small.size(), false).bytes, 872u);
    EXPECT_TRUE(readAll(testEnd, small.size()) == small);
    // Exactly one packet at the peer shows the refused write sent nothing at all.
    EXPECT_EQ(peer.packetsReceived(), 1u);
    t->close();
}

TEST_F(TetherlyStreamTest, CloseEndsAWaitingReaderAndLaterSendsFailCleanly) {
    // Role 1 with the peer connecting, and waitConnected, so the reader below blocks on a link
    // that is really up.
    auto t = plainStream(1);
    startPeer(1);
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(peer.waitConnected(kWait));
    uint8_t byte = 0;
    auto reader = std::async(std::launch::async, [&] { return t->read(&byte, 1).status; });
    // Close from another thread must wake the blocked reader with Ended, not with a failure.
    t->close();
    EXPECT_EQ(reader.get(), StreamStatus::Ended);
    EXPECT_FALSE(t->serviceRunning());
    const StreamResult refused = t->write(&byte, 1, false);
    EXPECT_EQ(refused.status, StreamStatus::Failed);
    // Writes after a close fail with EPIPE; reads keep reporting Ended.
    EXPECT_EQ(refused.error, EPIPE);
    EXPECT_EQ(t->read(&byte, 1).status, StreamStatus::Ended);
    t->close();  // a second close, as the connection's close runs it, changes nothing
    t->finish();
    EXPECT_FALSE(t->write(&byte, 1, false).ok());
}

TEST_F(TetherlyStreamTest, PeerNameIsTheServersEndOfThePathEvenBeforeTheLink) {
    const std::unique_ptr<Framing> framing = framed(0);
    TetherlyStream* const t = &linkOf(*framing);
    sockaddr_storage address{};
    // 127 bytes is one short of the full address size, so peerName refuses with -1 rather than
    // cutting the address.
    socklen_t length = 127;
    EXPECT_EQ(t->peerName(reinterpret_cast<sockaddr*>(&address), &length), -1);
    length = sizeof address;
    ASSERT_EQ(t->peerName(reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The length reported is the full sockaddr_storage size, not the size of the IPv4 address
    // inside it; only the IPv4 part is compared below.
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(std::memcmp(&address, &peerAddress, sizeof peerAddress), 0);
    // No connect has run: the address comes from the context alone.
    EXPECT_EQ(framing->peerAddressText(), "127.0.0.1");
    EXPECT_EQ(framing->typeName(), "TetherlyTransport");
    EXPECT_TRUE(framing->needsConnect());
}

TEST_F(TetherlyStreamTest, ALinkThatNeverComesUpTimesOutAndClosesThePunchedSocket) {
    struct Case {
        uint8_t role;
        const char* text;
    };
    // One case per role; each expects its own mode text with the peer name filled in.
    for (const Case& c : {Case{1, "(Client Mode) Connection to Tetherly peer %s timed out"},
                          Case{0, "(Server Mode) Connection to Tetherly peer %s timed out"}}) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        // The inode is taken before the stream owns the socket. After the failed connect the
        // descriptor number is either closed or reused by another file, and the inode tells the
        // two apart.
        struct stat before {};
        ASSERT_EQ(fstat(clientFd, &before), 0);
        const int fd = clientFd;
        // Nobody serves the peer's port.
        auto t = plainStream(c.role);
        // No peer is started, so connect can only end by its time-out.
        EXPECT_EQ(t->connect(), wxString::Format(c.text, kPeerName));
        EXPECT_FALSE(t->serviceRunning());
        struct stat after {};
        EXPECT_TRUE(fstat(fd, &after) != 0 || after.st_ino != before.st_ino) << "the punched socket is still open";
    }
}

TEST_F(TetherlyStreamTest, CloseDuringConnectLeavesNoThreadBehind) {
    // Closes at whatever stage the connect has reached: before the link,
    // during its handshake, just after.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TearDown();
        SetUp();
        const uint8_t role = round % 2;
        const bool serverThere = round % 4 < 2;
        auto t = plainStream(role);
        if (serverThere) startPeer(role);
        // Connect runs on its own thread so the close can race it.
        auto connecting = std::async(std::launch::async, [&] { return t->connect(); });
        if (serverThere && round % 3 == 0) peer.waitConnected(kWait);
        t->close();
        const wxString result = connecting.get();
        // Whatever connect returned, no service thread may outlive the close.
        EXPECT_FALSE(t->serviceRunning()) << result;
        uint8_t byte = 0;
        EXPECT_EQ(t->read(&byte, 1).status, StreamStatus::Ended);
        EXPECT_EQ(t->write(&byte, 1, false).status, StreamStatus::Failed);
    }
}

TEST_F(TetherlyStreamTest, APeerThatVanishesEndsTheStreamAndSendsFail) {
    auto t = plainStream(0);
    startPeer(0);
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(peer.waitConnected(kWait));
    uint8_t byte = 0;
    auto reader = std::async(std::launch::async, [&] { return t->read(&byte, 1).status; });
    // Gone without a word: only the link's time-out tells.
    peer.stop();
    // The reader is given the link's own time-out plus scaled margin before it counts as hung.
    ASSERT_EQ(reader.wait_for(kxtest::scaled(60s)), std::future_status::ready);
    EXPECT_EQ(reader.get(), StreamStatus::Ended);
    const StreamResult refused = t->write(&byte, 1, false);
    EXPECT_EQ(refused.status, StreamStatus::Failed);
    EXPECT_EQ(refused.error, EPIPE);
    t->close();
}

TEST_F(TetherlyStreamTest, APlainLinkIsLoggedAsAWarning) {
    testapp::LogCapture logs;
    auto t = plainStream(0);
    startPeer(0);
    ASSERT_EQ(t->connect(), "");
    // Exactly one warning per plain link that comes up.
    EXPECT_EQ(logs.count("is not encrypted"), 1);
    t->close();
}

// Someone else on the path, who learnt the client's port, connects first:
// the link is not his, whichever end opens it, and the server still gets it.
TEST_F(TetherlyStreamTest, AStrangersConnectIsRefusedAndLoggedAndThePeerStillConnects) {
    // Role 1 first, then 0; each round resets the fixture and settles pending events so earlier
    // log lines don't count.
    for (const uint8_t role : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE("role " + std::to_string(role));
        TearDown();
        SetUp();
        ASSERT_TRUE(testapp::settle());
        testapp::LogCapture logs;
        sockaddr_in strangerAddress{};
        // The stranger has its own socket and starts connecting to the client's address before any
        // stream exists.
        TetherlyPeer stranger;
        TetherlyPeer::Options o;
        o.udpSocket = TetherlyPeer::loopbackUdp(strangerAddress);
        ASSERT_GE(o.udpSocket, 0);
        o.clientAddress = clientAddress;
        o.connect = true;
        ASSERT_TRUE(stranger.start(o)) << stranger.error();

        auto t = plainStream(role);
        auto connecting = std::async(std::launch::async, [&] { return t->connect(); });
        // The refusal text names the stranger's address and port as seen from the client's socket.
        const wxString refusal = wxString::Format("Tetherly link refused 127.0.0.1:%u",
                                                  static_cast<unsigned>(ntohs(strangerAddress.sin_port)));
        // The real peer starts only after the refusal is logged, so the stranger's attempt has
        // certainly been seen first.
        ASSERT_TRUE(testapp::pumpUntil([&] { return logs.contains(refusal); }, kWait));
        startPeer(role);
        EXPECT_EQ(connecting.get(), "");
        ASSERT_TRUE(peer.waitConnected(kWait));

        // What the client sends reaches the server, not the stranger.
        const uint8_t byte = 0x5a;
        ASSERT_EQ(t->write(&byte, 1, false).bytes, 1u);
        EXPECT_EQ(readAll(testEnd, 1), std::vector<uint8_t>{byte});
        // The stranger never gets a link and no packets.
        EXPECT_FALSE(stranger.waitConnected(0ms));
        EXPECT_EQ(stranger.packetsReceived(), 0u);
        EXPECT_GT(t->refusedDatagrams(), 0u);
        // It keeps trying; the log says so once.
        testapp::pumpUntil([] { return true; }, 0ms);
        EXPECT_EQ(logs.count(refusal), 1);
        t->close();
        stranger.stop();
    }
}

// A peer that sends while nothing reads: the link holds what its queue may
// hold and then stops taking from the peer; everything still arrives, in
// order, once the reader comes.
TEST_F(TetherlyStreamTest, APeerThatFloodsIsHeldBackByTheBoundedReceiveQueue) {
    auto t = plainStream(0);
    startPeer(0);
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(peer.waitConnected(kWait));
    // Six times what the receive queue may hold, so the link must stop taking from the peer long
    // before the writer is done.
    const size_t total = 6 * PeerLink::receiveQueueBytes;
    const std::vector<uint8_t> sent = pattern(total, 13);
    auto writer = std::async(std::launch::async, [&] { return writeAll(testEnd, sent.data(), sent.size()); });

    // Nothing reads until the service reports it is holding back the peer.
    ASSERT_TRUE(kxtest::waitUntil([&] { return t->receiveBacklog().serviceHeld; }, kWait));
    const PeerLink::Backlog held = t->receiveBacklog();
    EXPECT_LE(held.peakBytes, PeerLink::receiveQueueBytes);
    EXPECT_LE(held.peakPackets, PeerLink::receiveQueuePackets);
    // Held because it was full, not for a moment.
    EXPECT_GT(held.bytes, PeerLink::receiveQueueBytes - 2 * (16384 + 1024));

    std::vector<uint8_t> got(total);
    size_t have = 0;
    // Draining must bring every byte, in order, and the writer then finishes.
    while (have < total) {
        const StreamResult r = t->read(got.data() + have, total - have);
        ASSERT_TRUE(r.ok()) << "after " << have << " bytes";
        have += r.bytes;
    }
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(writer.get());
    EXPECT_LE(t->receiveBacklog().peakBytes, PeerLink::receiveQueueBytes);
    t->close();
}

// TLS to the scripted server, whose TCP stream the test peer relays over the
// link: the session runs end to end between the stream and the server.
class TetherlyTlsTest : public TetherlyStreamTest {
protected:
    // The base fixture's sockets first. Then a fresh settings store with only the CA file set, and
    // TLS passwords remembered from earlier cases are dropped.
    void SetUp() override {
        TetherlyStreamTest::SetUp();
        ASSERT_TRUE(Certificates::get().ok()) << Certificates::get().log();
        ASSERT_TRUE(testapp::settle());
        TlsStream::forgetPasswords();
        temp.emplace("kxtether");
        settings = &temp->settings();
        settings->writeString("/General/SSLCAFile", cert("ca.pem"));
    }
    void TearDown() override {
        // A live connection is closed through the bus, and its closed state is awaited before it
        // is destroyed. This happens before the peer, the server and the settings it reads from go
        // away.
        if (connection) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, connection->connectionId);
            EXPECT_TRUE(recorder.waitUntil([&] { return states.closed(1); }, kWait));
            connection.reset();
        }
        TetherlyStreamTest::TearDown();
        server.stop();
        // The settings go last, since settings points into temp.
        temp.reset();
    }
    static std::string cert(const std::string& name) { return Certificates::get().path(name); }

    // The scripted server with TLS, and the test peer relaying to it. The
    // server names the Tetherly id the test's contexts ask for, unless told
    // another.
    void startRelayedServer(uint8_t clientRole, const std::string& tetherlyIdHex = kAskedIdHex,
                            bool requireClientCertificate = false, bool tls = true) {
        TestServer::Options o;
        // The login acknowledgement names tetherlyIdHex, which the client compares with the id in
        // the context.
        o.scenarioJson = "{\"login_ack\": {\"rendezvous_id\": \"" + tetherlyIdHex + "\"}}";
        if (tls) {
            o.tlsCert = cert("server.pem");
            o.tlsKey = cert("server.key");
        }
        // The server then asks for a client certificate signed by the test CA and refuses a
        // handshake without one.
        if (requireClientCertificate) {
            o.tlsCa = cert("ca.pem");
            o.tlsRequireClientCert = true;
        }
        ASSERT_TRUE(server.start(o)) << server.error();
        // The peer relays the server's TCP stream instead of the socket pair.
        const int stream = TetherlyPeer::connectTcp(server.port());
        ASSERT_GE(stream, 0);
        startPeer(clientRole, stream);
    }

    // The relayed server ends its stream with `end` (its command): the
    // connection closes then, not at a ping time-out (here far beyond the
    // wait).
    void expectClosedWhenTheServerEnds(bool tls, const char* end) {
        // 1200 puts the ping time-out far beyond kWait, so a close seen within the wait must come
        // from the server's end.
        settings->writeInt("/Transport/PingTimeout", 1200);
        startRelayedServer(0, kAskedIdHex, false, tls);
        // Settings reach the framing only for TLS; otherwise the link stays plain.
        connection = std::make_unique<Connection>(*settings, testapp::bus(), 1, framed(0, tls ? settings : nullptr),
                                                  "key", nullptr);
        testapp::LogCapture logs;
        connection->startConnect();
        ASSERT_TRUE(recorder.waitUntil([&] { return states.loggedIn().count(1) > 0; }, kWait)) << server.stderrText();
        ASSERT_TRUE(server.command(end));
        EXPECT_TRUE(recorder.waitUntil([&] { return states.closed(1); }, kWait));
        // Confirms the close came from the ended stream, not from the ping.
        EXPECT_FALSE(logs.contains("Server ping timeout"));
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    TestServer server;
    kxtest::EventRecorder recorder{{EVT_CONNECTION_STATE}};
    kxtest::ConnectionStates states{recorder};
    std::unique_ptr<Connection> connection;
};

TEST_F(TetherlyTlsTest, ServerThatClosesItsStreamOverAPlainLinkIsClosedAtOnce) {
    expectClosedWhenTheServerEnds(false, "close 1");
}

TEST_F(TetherlyTlsTest, ServerThatResetsItsStreamOverATlsLinkIsClosedAtOnce) {
    expectClosedWhenTheServerEnds(true, "reset 1");
}

TEST_F(TetherlyTlsTest, AServerReachedOverTheLinkLogsInOverTls) {
    // Role 1: the peer opens the link toward the client.
    startRelayedServer(1);
    auto t = framed(1, settings);
    EXPECT_TRUE(t->secure);
    connection = std::make_unique<Connection>(*settings, testapp::bus(), 1, std::move(t), "key", nullptr);
    connection->startConnect();
    ASSERT_TRUE(recorder.waitUntil([&] { return states.loggedIn().count(1) > 0; }, kWait)) << server.stderrText();
    // MSG_PROTOCOL_READY shows the login ran through to the protocol's start over TLS.
    ASSERT_TRUE(server.waitForFrame(1, MSG_PROTOCOL_READY, kWait));
    const wxString details = connection->getFraming().peerCertificateDetails();
    EXPECT_NE(details.find("CN=localhost"), wxString::npos) << details;
    EXPECT_EQ(connection->getFraming().peerAddressText(), "127.0.0.1");

    // The close alert travels over the link: an orderly end for the server.
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(recorder.waitUntil([&] { return states.closed(1); }, kWait));
    connection.reset();
    // The server records its close reason as "peer" only when the client's close alert crossed the
    // link.
    ASSERT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "close") return e.field("reason") == "peer";
            return false;
        },
        kWait))
        << server.stderrText();
}

// The stand-alone server end (tools/), as a script that punched the path
// itself would run it: it binds its own socket here and relays to the
// scripted server; the client opens the link.
TEST_F(TetherlyTlsTest, TheStandAlonePeerProgramServesTheTestServerOverTheLink) {
    TestServer::Options o;
    o.scenarioJson = "{\"login_ack\": {\"rendezvous_id\": \"" + kAskedIdHex + "\"}}";
    o.tlsCert = cert("server.pem");
    o.tlsKey = cert("server.key");
    ASSERT_TRUE(server.start(o)) << server.error();

    // input feeds the program's stdin; output carries its stdout, where it writes its "PORT" line.
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const std::string client = "127.0.0.1:" + std::to_string(ntohs(clientAddress.sin_port));
    const std::string relay = std::to_string(server.port());
    std::vector<std::string> args = {
        KX_TETHERLY_PEER_BINARY, "--bind", "127.0.0.1:0", "--client", client, "--relay", relay};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0);
    // Ends the program on every way out: its stdin closes, then it is reaped.
    std::unique_ptr<pid_t, void (*)(pid_t*)> wait(&child, [](pid_t* pid) { waitpid(*pid, nullptr, 0); });
    std::unique_ptr<int, void (*)(int*)> reap(&input[1], [](int* fd) { ::close(*fd); });
    std::unique_ptr<int, void (*)(int*)> out(&output[0], [](int* fd) { ::close(*fd); });

    std::string line;
    // Reads until a newline, each read guarded by a scaled poll, so a silent program fails the
    // test instead of hanging it.
    while (line.find('\n') == std::string::npos) {
        pollfd p{output[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kxtest::scaled(kWait).count())), 1);
        char c[64];
        const ssize_t n = ::read(output[0], c, sizeof c);
        ASSERT_GT(n, 0);
        line.append(c, static_cast<size_t>(n));
    }
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    // The context then sends the client to the port the program bound.
    peerAddress.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(5))));

    // Role 0: the client opens the link, as the program is given the client's address.
    connection = std::make_unique<Connection>(*settings, testapp::bus(), 1, framed(0, settings), "key", nullptr);
    connection->startConnect();
    ASSERT_TRUE(recorder.waitUntil([&] { return states.loggedIn().count(1) > 0; }, kWait)) << server.stderrText();
    EXPECT_TRUE(server.waitForFrame(1, MSG_PROTOCOL_READY, kWait));
}

TEST_F(TetherlyTlsTest, AServerThatNamesAnotherTetherlyIdIsNotLoggedIn) {
    // An id that differs from kAskedIdHex (bytes 1 to 16), so the check after login must refuse
    // the server.
    startRelayedServer(0, "00000000000000000000000000000001");
    connection = std::make_unique<Connection>(*settings, testapp::bus(), 1, framed(0, settings), "key", nullptr);
    testapp::LogCapture logs;
    connection->startConnect();
    ASSERT_TRUE(recorder.waitUntil([&] { return states.closed(1); }, kWait)) << server.stderrText();
    EXPECT_EQ(states.loggedIn().count(1), 0u);
    EXPECT_TRUE(logs.contains("names another Tetherly id than the one asked for"));
    connection.reset();
}

TEST_F(TetherlyTlsTest, TheFirstClientCertificateThatNamesNoServerIsPresented) {
    settings->writeString("/General/SSLClientCert", "127.0.0.1:1|/nowhere.pem," + cert("client-plain.pem"));
    startRelayedServer(0, kAskedIdHex, true);
    auto t = framed(0, settings);
    // The framing connects directly, without a Connection, since only the handshake is checked
    // here.
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "tls") return true;
            return false;
        },
        kWait));
    for (const auto& e : server.events()) {
        if (e.name == "tls") {
            // An empty subject means the server saw no client certificate.
            EXPECT_NE(e.field("client_subject"), "") << "no client certificate reached the server";
        }
    }
    t->close();
    t->finish();
    EXPECT_FALSE(linkOf(*t).serviceRunning());
}

TEST_F(TetherlyTlsTest, TlsFailuresEndTheConnectWithTheirTexts) {
    struct Case {
        const char* name;
        std::string caFile;
        std::string clientCert;
        // Results are compared by their start, since texts go on with details.
        wxString expected;  // the start of the result
    };
    const Case cases[] = {
        {"certificate from another CA", cert("otherca.pem"), "",
         "Tetherly SSL Error -0x2700 during SSL handshake when connecting, "},
        {"only server-specific client certificates", cert("ca.pem"), "127.0.0.1:1|/nowhere.pem",
         "Invalid SSLClientCert path 127.0.0.1:1|/nowhere.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the fixture, which also gives a fresh settings store before the CA and
        // certificate entries are overwritten.
        TearDown();
        SetUp();
        settings->writeString("/General/SSLCAFile", c.caFile);
        settings->writeString("/General/SSLClientCert", c.clientCert);
        startRelayedServer(0);
        auto t = framed(0, settings);
        const wxString result = t->connect();
        EXPECT_TRUE(result.StartsWith(c.expected)) << result;
        // A failed handshake must also stop the link underneath.
        EXPECT_FALSE(linkOf(*t).serviceRunning());
        t->close();
        t->finish();
    }
}

}  // namespace
