// Connections over TLS against the scripted test server in the TLS server
// role, with certificates made by openssl for the test run: login, the
// server certificate's checks, client certificates with protected keys, a
// server that connected in, and closing while a send is stuck.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/ConnectionStates.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/Connection.h"
#include "link/TcpStream.h"
#include "link/TlsStream.h"
#include "os/Fd.h"
#include "support/EventRecorder.h"
#include "support/TempSettings.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

// The one bound for every wait in these tests; the poll for an incoming connection takes it
// through kxtest::scaled and uses the count as milliseconds.
constexpr auto kWait = 20s;
using kxtest::Certificates;
// Opens the protected client keys; it is the second scripted answer where the first one is meant
// to be refused.
const char* const kPassword = kxtest::Certificates::keyPassword;

// Looks only at the events recorded so far, without waiting, so a false result means only that the
// event has not arrived yet; tests use it for absence after they have already waited for a later
// event or a closed state.
bool hasEvent(const TestServer& server, const std::string& name) {
    for (const auto& e : server.events())
        if (e.name == name) return true;
    return false;
}

// Waits up to kWait for any event of that name, then takes a fresh snapshot and returns the first
// such event; the predicate gives back only a bool, so the second scan is what gets the event's
// fields. A time-out gives nullopt.
std::optional<TestServer::Event> waitEvent(TestServer& server, const std::string& name) {
    if (!server.waitForEvents(
            [&](const std::vector<TestServer::Event>& events) {
                for (const auto& e : events)
                    if (e.name == name) return true;
                return false;
            },
            kWait))
        return std::nullopt;
    for (const auto& e : server.events())
        if (e.name == name) return e;
    return std::nullopt;
}

class TlsConnectionTest : public ::testing::Test {
protected:
    // Runs in this order so each test starts fresh: certificates must exist, the app settles so
    // events from a previous test do not reach this one's recorder, and remembered key passwords
    // are forgotten so prompt counts start from a first prompt. The CA file is written before any
    // connect reads the settings.
    void SetUp() override {
        ASSERT_TRUE(Certificates::get().ok()) << Certificates::get().log();
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        TlsStream::forgetPasswords();
        temp.emplace("kxtls");
        settings = &temp->settings();
        settings->writeString("/General/SSLCAFile", cert("ca.pem"));
        // Every key-password request posted on the bus reaches answerPassword until TearDown or
        // stopAnswering unbinds it.
        testapp::bus()->Bind(wxEVT_THREAD, &TlsConnectionTest::answerPassword, this, EVT_GET_PASSWORD);
    }
    void TearDown() override {
        // Closes each remaining connection through the bus and waits for its closed state before
        // deleting it; entries a test already reset are skipped by closeAndDelete.
        for (auto& c : connections) closeAndDelete(c);
        connections.clear();
        testapp::bus()->Unbind(wxEVT_THREAD, &TlsConnectionTest::answerPassword, this, EVT_GET_PASSWORD);
        // Dropped after the connections because each Connection was built on *settings, which temp
        // owns.
        temp.reset();
    }

    // Every log record so far, for failure messages.
    std::string logText() {
        std::string text;
        for (const wxString& m : logs.messages()) text += m.ToStdString() + "\n";
        return text;
    }

    static std::string cert(const std::string& name) { return Certificates::get().path(name); }

    // requireClient makes the server demand a client certificate signed by the test CA. A
    // non-empty connectTo makes the server dial that address instead of listening. On a failed
    // start the server's error is recorded as a non-fatal failure and false is returned, so the
    // caller's ASSERT_TRUE ends the test.
    bool startServer(TestServer& server, const std::string& certName, bool requireClient = false,
                     const std::string& connectTo = std::string()) {
        TestServer::Options o;
        o.tlsCert = cert(certName + ".pem");
        o.tlsKey = cert(certName + ".key");
        if (requireClient) {
            o.tlsCa = cert("ca.pem");
            o.tlsRequireClientCert = true;
        }
        if (!connectTo.empty()) {
            o.listen = false;
            o.connectTo = connectTo;
        }
        return server.start(o) || (ADD_FAILURE() << server.error(), false);
    }

    // Each Connection sits behind its own unique_ptr, so the returned reference stays valid while
    // the vector grows, until that entry is reset or cleared; the connect starts before the
    // reference is returned.
    Connection& adopt(std::unique_ptr<Framing> framing, uint16_t id) {
        connections.push_back(
            std::make_unique<Connection>(*settings, testapp::bus(), id, std::move(framing), "key", nullptr));
        connections.back()->startConnect();
        return *connections.back();
    }
    Connection& connect(const TestServer& server, uint16_t id = 1, const wxString& host = "localhost") {
        // -1 in place of a socket makes the stream dial the host itself; the reverse case passes
        // an accepted socket instead. The default host "localhost" matches the CN of the "server"
        // certificate.
        return adopt(makeTcpFraming(-1, settings, host, server.port(), true), id);
    }

    // The main thread's side of a key-password request: the next scripted
    // answer (empty once they run out).
    void answerPassword(wxThreadEvent& event) {
        // Payloads that do not extract are ignored and not counted. prompts counts each request
        // that reaches the handler, whether or not an answer is left. Answers are used front
        // first, and once the deque is empty the reply is an empty string, which the key loader
        // treats as no password given.
        GetPasswordPayload request;
        if (!bus::extract(event, request, "answerPassword")) return;
        ++prompts;
        EXPECT_FALSE(request.prompt.empty());
        wxString answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        request.reply.answer(answer);
    }

    // Leaves key-password requests to nobody: their events are dropped.
    void stopAnswering() {
        // With nothing bound, EVT_GET_PASSWORD events go unhandled, which is what the
        // dropped-request test needs.
        testapp::bus()->Unbind(wxEVT_THREAD, &TlsConnectionTest::answerPassword, this, EVT_GET_PASSWORD);
    }

    bool sawState(uint16_t id, int32_t state) const {
        // Matches any recorded state event for the id, in any order, so a state seen earlier in
        // the test also counts.
        for (const auto& s : recorder.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
            if (s.connectionId == id && s.state == state) return true;
        return false;
    }
    bool waitState(uint16_t id, int32_t state) {
        return recorder.waitUntil([&] { return sawState(id, state); }, kWait);
    }
    // Walks the recorded events backwards so that the newest state for the id is returned; callers
    // dereference it only after waitState has seen that id, so it is never empty there.
    std::optional<ConnectionEvent> last(uint16_t id) const {
        const auto all = recorder.payloads<ConnectionEvent>(EVT_CONNECTION_STATE);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->connectionId == id) return *it;
        return std::nullopt;
    }
    // The close is asked for through the bus as the application would ask, not by a call on the
    // object. The connection is destroyed even if no closed state arrives within kWait; that case
    // is reported as a non-fatal failure.
    void closeAndDelete(std::unique_ptr<Connection>& c) {
        if (!c) return;
        const uint16_t id = c->connectionId;
        bus::postExtraLong(EVT_CLOSE_CONNECTION, id);
        EXPECT_TRUE(waitState(id, CONNECTION_STATE_CLOSED)) << "connection " << id << " did not close";
        c.reset();
    }

    // Optional so that each test builds its own settings in SetUp and destroys them in TearDown
    // after the connections.
    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    // Records only connection-state events, which sawState, waitState and last read.
    kxtest::EventRecorder recorder{{EVT_CONNECTION_STATE}};
    testapp::LogCapture logs;
    std::vector<std::unique_ptr<Connection>> connections;
    std::deque<wxString> answers;
    int prompts = 0;
};

TEST_F(TlsConnectionTest, LogsInOverTlsAndKeepsTheServerCertificate) {
    TestServer server;
    ASSERT_TRUE(startServer(server, "server"));
    Connection& conn = connect(server);
    // The server's stderr is printed on failure because a handshake fault shows up only on that
    // side.
    ASSERT_TRUE(waitState(1, 3)) << server.stderrText();
    EXPECT_TRUE(last(1)->secure);
    const auto tls = waitEvent(server, "tls");
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->field("version"), "TLSv1.2");
    ASSERT_TRUE(server.waitForFrame(1, MSG_PROTOCOL_READY, kWait));

    const wxString details = conn.getFraming().peerCertificateDetails();
    EXPECT_NE(details.find("CN=localhost"), wxString::npos) << details;
    EXPECT_NE(details.find("CN=kx test CA"), wxString::npos) << details;
    // The details are written to the log, so they must stay on one line.
    EXPECT_EQ(details.find_first_of("\r\n\t"), wxString::npos) << details;
    EXPECT_EQ(conn.getFraming().peerAddressText(), "127.0.0.1");
    // The certificate's fingerprint: SHA-256 of its DER form, as hex.
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&crt, cert("server.pem").c_str()), 0);
    unsigned char digest[32];
    ASSERT_EQ(mbedtls_sha256_ret(crt.raw.p, crt.raw.len, digest, 0), 0);
    mbedtls_x509_crt_free(&crt);
    wxString hex;
    for (unsigned char b : digest) hex += wxString::Format("%02x", static_cast<unsigned>(b));
    EXPECT_EQ(conn.getFraming().peerCertificateFingerprint(), hex);
    EXPECT_TRUE(logs.contains("CN=localhost"));

    // Still there after the close has freed the session.
    closeAndDelete(connections.front());
    // Its only entry was already closed and reset, so TearDown has nothing left to close.
    connections.clear();
    // The orderly end reached the server as TLS, not as a broken stream.
    const auto closed = waitEvent(server, "close");
    ASSERT_TRUE(closed);
    // The server saw the client's orderly TLS close, not a broken stream.
    EXPECT_EQ(closed->field("reason"), "peer");
}

// A server that ends the TLS stream, with or without its close alert, or
// resets it, has its connection closed then, not at a ping time-out (here
// far beyond the wait).
TEST_F(TlsConnectionTest, StreamThatTheServerEndsClosesTheConnectionAtOnce) {
    settings->writeInt("/Transport/PingTimeout", 1200);
    // Each way of ending gets a new server and a new id, so a closed state from an earlier round
    // cannot satisfy this round's wait.
    uint16_t id = 0;
    for (const char* end : {"close", "shutdown", "reset"}) {
        SCOPED_TRACE(end);
        TestServer server;
        ASSERT_TRUE(startServer(server, "server"));
        connect(server, ++id);
        ASSERT_TRUE(waitState(id, 3)) << server.stderrText();
        // The end word and the 1 go to the server as one command line, such as "reset 1".
        ASSERT_TRUE(server.command(std::string(end) + " 1"));
        EXPECT_TRUE(waitState(id, CONNECTION_STATE_CLOSED)) << logText();
        // Checked after each round, so a ping time-out in any of the three rounds fails the test.
        EXPECT_FALSE(logs.contains("Server ping timeout"));
    }
}

// The failure says which check failed.
TEST_F(TlsConnectionTest, ServerCertificateThatFailsTheChecksEndsTheConnect) {
    struct Case {
        const char* certificate;
        const char* host;
        const char* failed;
    };
    const Case cases[] = {
        {"stranger", "localhost", "unknown CA"},
        {"misnamed", "localhost", "name mismatch"},
        {"expired", "localhost", "expired"},
        {"future", "localhost", "not yet valid"},
        // An address is checked against the certificate's names as well.
        {"server", "127.0.0.1", "name mismatch"},
        {"ipsan", "localhost", "name mismatch"},
    };
    uint16_t id = 0;
    // Each case gets a new id and server, and its Connection is destroyed before the next case so
    // that cases cannot see each other's states.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " at " + c.host);
        ++id;
        TestServer server;
        ASSERT_TRUE(startServer(server, c.certificate));
        connect(server, id, c.host);
        ASSERT_TRUE(waitState(id, CONNECTION_STATE_CLOSED));
        EXPECT_TRUE(last(id)->error);
        // The parenthesised text is what verifyFailureText makes from the failed checks; -0x2700
        // is the mbedtls code for a failed verification.
        EXPECT_TRUE(logs.contains(wxString::Format(
            "Error -0x2700 during SSL handshake when connecting to %s:%d, X509 - Certificate verification "
            "failed, e.g. CRL, CA or signature check failed (server certificate: %s)",
            c.host, server.port(), c.failed)))
            << logText();
        // The server saw the handshake fail, never completed TLS and received no frames, so login
        // never started.
        EXPECT_TRUE(waitEvent(server, "tls_failed"));
        EXPECT_FALSE(hasEvent(server, "tls"));
        EXPECT_TRUE(server.frames().empty());
        // The connection has already closed, so it is destroyed directly; TearDown skips the null
        // entry.
        connections.back().reset();
    }
}

TEST(TlsVerifyFailureText, NamesEachFailedCheck) {
    // Names are joined with ", " in the order shown: an untrusted CA before expiry, a name
    // mismatch before not yet valid.
    EXPECT_EQ(TlsStream::verifyFailureText(MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_EXPIRED),
              "unknown CA, expired");
    EXPECT_EQ(TlsStream::verifyFailureText(MBEDTLS_X509_BADCERT_CN_MISMATCH | MBEDTLS_X509_BADCERT_FUTURE),
              "name mismatch, not yet valid");
    // Rarer checks in the library's words, on one line.
    const wxString other = TlsStream::verifyFailureText(MBEDTLS_X509_BADCERT_REVOKED | MBEDTLS_X509_BADCERT_BAD_KEY);
    EXPECT_NE(other.find("revoked"), wxString::npos) << other;
    EXPECT_EQ(other.find_first_of("\r\n"), wxString::npos) << other;
}

// Servers found by address (as DNS-SD gives them) may name that address in
// their certificate instead of a host name.
TEST_F(TlsConnectionTest, ServerCertificateNamingTheAddressIsAcceptedForIt) {
    TestServer server;
    ASSERT_TRUE(startServer(server, "ipsan"));
    Connection& conn = connect(server, 1, "127.0.0.1");
    ASSERT_TRUE(waitState(1, 3)) << server.stderrText() << logText();
    // The connect succeeded, and the peer details show that the ipsan certificate was the one
    // accepted.
    EXPECT_NE(conn.getFraming().peerCertificateDetails().find("kx address server"), wxString::npos);
}

TEST_F(TlsConnectionTest, CaFileSettingIsRequiredAndMustLoad) {
    TestServer server;
    ASSERT_TRUE(startServer(server, "server"));
    struct Case {
        std::string caFile;
        wxString expected;
    };
    const Case cases[] = {
        {"", wxString::Format("You must specify the SSLCAFile in the settings when connecting to localhost:%d. In the "
                              "client right click USB Servers->Advanced Settings->Certificate Authority File",
                              server.port())},
        {cert("absent.pem"),
         wxString::Format("Error -0x3e00 loading CA certificate when connecting to localhost:%d, PK - Read/write "
                          "of file failed. Double-check the setting USB Servers->Advanced Settings->Certificate "
                          "Authority File",
                          server.port())},
    };
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caFile);
        // Each case rewrites the setting before its own connect, and each connection is destroyed
        // once closed.
        settings->writeString("/General/SSLCAFile", c.caFile);
        connect(server, ++id);
        ASSERT_TRUE(waitState(id, CONNECTION_STATE_CLOSED));
        EXPECT_TRUE(logs.contains(c.expected)) << logText();
        connections.back().reset();
    }
    // Refused before any network activity.
    EXPECT_FALSE(hasEvent(server, "connect"));
}

// The key is protected; the first answer is wrong, the second right. A
// reconnect opens the key with the remembered password, without a prompt.
TEST_F(TlsConnectionTest, ClientCertificateWithProtectedKeyIsPresented) {
    for (const char* form : {"client-pkcs8.pem", "client-traditional.pem"}) {
        SCOPED_TRACE(form);
        // Each key form starts with no remembered password, so it is prompted for twice.
        TlsStream::forgetPasswords();
        prompts = 0;
        answers = {"wrong", kPassword};
        TestServer server;
        ASSERT_TRUE(startServer(server, "server", true));
        // The entry names the host in upper case while the connect uses "localhost"; host names in
        // entries match without regard to case, as the selection test below shows.
        settings->writeString("/General/SSLClientCert", wxString::Format("LOCALHOST:%d|%s", server.port(), cert(form)));
        connect(server, 1);
        ASSERT_TRUE(waitState(1, 3)) << server.stderrText() << logText();
        // One prompt for the refused "wrong" and one for the right password.
        EXPECT_EQ(prompts, 2);
        EXPECT_TRUE(logs.contains(wxString::Format("Using ClientSSLCert at %s", cert(form))));
        EXPECT_TRUE(logs.contains(wxString::Format("Invalid password for Client Certificate %s", cert(form))));
        const auto tls = waitEvent(server, "tls");
        ASSERT_TRUE(tls);
        EXPECT_NE(tls->field("client_subject").find("kx test client"), std::string::npos)
            << tls->field("client_subject");
        closeAndDelete(connections.back());

        // A second connection to the same server opens the key with the password remembered from
        // the first, so no prompt is added.
        connect(server, 2);
        ASSERT_TRUE(waitState(2, 3));
        EXPECT_EQ(prompts, 2);
        closeAndDelete(connections.back());
        // Clearing the connections and the recorder lets the next key form reuse ids 1 and 2
        // without old states matching.
        connections.clear();
        recorder.clear();
    }
}

// With nobody to answer, the protected key fails at the first empty answer,
// saying so once, and the server sees no client certificate.
TEST_F(TlsConnectionTest, ProtectedKeyWithoutAnswersFails) {
    TestServer server;
    ASSERT_TRUE(startServer(server, "server", true));
    const std::string path = cert("client-pkcs8.pem");
    // A path with no host:port in front is the default entry, so it applies to this server.
    settings->writeString("/General/SSLClientCert", wxString::Format("%s", path));
    connect(server);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    // The one prompt gets an empty answer because no answers were scripted.
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(logs.count(wxString::Format("Error, password required for certificate %s, but none provided", path)), 1);
    EXPECT_EQ(logs.count(wxString::Format("Password is required for Client Certificate %s", path)), 1);
    EXPECT_FALSE(hasEvent(server, "connect"));
}

// Nobody handles the request at all (its event is dropped, as during
// shutdown): the waiting set-up is released at once and fails as without an
// answer, instead of waiting until its connection is closed.
TEST_F(TlsConnectionTest, ProtectedKeyWhoseRequestIsDroppedFails) {
    stopAnswering();
    TestServer server;
    ASSERT_TRUE(startServer(server, "server", true));
    const std::string path = cert("client-pkcs8.pem");
    settings->writeString("/General/SSLClientCert", wxString::Format("%s", path));
    connect(server);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    // No handler ran, so nothing was counted; the set-up fails in the same way as with an empty
    // answer.
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(logs.count(wxString::Format("Error, password required for certificate %s, but none provided", path)), 1);
    EXPECT_FALSE(hasEvent(server, "connect"));
}

TEST_F(TlsConnectionTest, ServerThatRequiresAClientCertificateRefusesOneWithout) {
    TestServer server;
    ASSERT_TRUE(startServer(server, "server", true));
    connect(server);
    // The client's handshake may complete before the server's refusal
    // arrives; either way the server records the failure and no login.
    EXPECT_TRUE(waitEvent(server, "tls_failed"));
    EXPECT_FALSE(hasEvent(server, "tls"));
}

TEST(TlsClientCertificateChoice, EntryPerServerElseTheDefault) {
    struct Case {
        const char* setting;
        const char* host;
        int port;
        const char* expected;
    };
    // In order: the host matches in any case; another host falls back to the default entry; with
    // no default the result is empty; a port that differs counts as another server; the default
    // may come first; the path keeps its case; a host matches only in full, so xserver1 is not
    // server1.
    const Case cases[] = {
        {"server1:7574|/certs/a.pem,/certs/default.pem", "SERVER1", 7574, "/certs/a.pem"},
        {"server1:7574|/certs/a.pem,/certs/default.pem", "server2", 7574, "/certs/default.pem"},
        {"server1:7574|/certs/a.pem", "server2", 7574, ""},
        {"server1:75|/certs/x.pem,/d.pem", "server1", 7574, "/d.pem"},
        {"/d.pem,server1:7574|/Certs/A.pem", "Server1", 7574, "/Certs/A.pem"},
        {"xserver1:7574|/x.pem,/d.pem", "server1", 7574, "/d.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(TlsStream::selectClientCertificate(c.setting, c.host, c.port), wxString(c.expected));
    }
}

// The server connected in: the client keeps the TLS client role on the
// accepted socket, and the handshake runs in the connection's connect.
TEST_F(TlsConnectionTest, ServerThatConnectedInIsTheTlsServer) {
    struct Case {
        const char* name;
        const char* certificate;
        bool succeeds;
    };
    const Case cases[] = {{"trusted", "server", true}, {"from another CA", "stranger", false}};
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back for
        // the server to dial.
        os::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener.valid());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener.get(), 4), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        TestServer server;
        ASSERT_TRUE(startServer(server, c.certificate, false, "127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
        pollfd p{listener.get(), POLLIN, 0};
        // Waits for the server to dial in before accepting; poll returns 1 once the listener is
        // readable.
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kxtest::scaled(kWait).count())), 1);
        const int accepted = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        // The accepted socket replaces the -1 of an outgoing connect. 7575 is only the port the
        // client names in its log, as the failure text below shows.
        auto framing = makeTcpFraming(accepted, settings, "127.0.0.1", 7575, true);
        // Not usable before its handshake: the manager starts the connect.
        EXPECT_TRUE(framing->needsConnect());
        adopt(std::move(framing), id);
        if (c.succeeds) {
            ASSERT_TRUE(waitState(id, 3)) << server.stderrText();
            EXPECT_NE(connections.back()->getFraming().peerCertificateDetails().find("CN=localhost"), wxString::npos);
            closeAndDelete(connections.back());
        } else {
            ASSERT_TRUE(waitState(id, CONNECTION_STATE_CLOSED));
            // The failing handshake never let the connection reach the connected state, and the
            // close is marked as an error.
            EXPECT_FALSE(sawState(id, CONNECTION_STATE_CONNECTED));
            EXPECT_TRUE(last(id)->error);
            EXPECT_TRUE(
                logs.contains("Reverse SSL Error -0x2700 during SSL handshake when connecting to "
                              "127.0.0.1:7575"));
            EXPECT_TRUE(waitEvent(server, "tls_failed"));
            connections.back().reset();
        }
    }
}

// The close that ends it is the one asked for, not the ping time-out.
TEST_F(TlsConnectionTest, CloseDuringALargeSendToAStalledServer) {
    // Pings and raw-message logging are kept quiet so that only the asked-for close can end the
    // connection.
    kxtest::quietPingsRawMessages(*settings);
    TestServer server;
    ASSERT_TRUE(startServer(server, "server"));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitState(1, 3));
    // The server stops reading, so the large message below fills the socket buffers and the send
    // is held up.
    ASSERT_TRUE(server.command("stall 1"));
    MessageBuffer big = kxtest::bigPing();
    ASSERT_TRUE(big);
    conn.queueMessage(std::move(big));
    // The close is posted only once sends are seen held up, so that it lands while a send is
    // stuck.
    ASSERT_TRUE(kxtest::sendsHeldUpTo(server.port(), kWait));
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    // Already closed, so the connection is destroyed directly and TearDown has nothing to close.
    connections.clear();
}

}  // namespace
