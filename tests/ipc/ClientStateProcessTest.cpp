// GET CLIENT STATE of the real client that is logged in to two scripted
// servers on its sandbox's loopback: one with a hub and a device behind it,
// under a name that needs escaping, one without devices. The client runs in
// a time zone away from UTC, so the connection time shows which clock it
// was read with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os/Fd.h"
#include "state/ServerTable.h"
#include "support/ClientProcess.h"
#include "support/Resident.h"
#include "support/Sandbox.h"
#include "support/StrictXml.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

// UTC+05:30 without daylight saving; the test computes its clock by hand.
constexpr const char* zone = "TZ=KXT-5:30";
constexpr time_t zoneOffset = 5 * 3600 + 30 * 60;

std::string zoneClockNow() {
    const time_t now = time(nullptr) + zoneOffset;
    struct tm parts;
    gmtime_r(&now, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The expected block of one server: "@ID@", "@TIME@" and "@PORT@" stand for
// the values the run chose.
std::string serverBlock(std::string block, const std::string& id, const std::string& time, int port) {
    block = replaceAll(block, "@ID@", id);
    block = replaceAll(block, "@TIME@", time);
    return replaceAll(block, "@PORT@", std::to_string(port));
}

const char* const labBlock =
    "    <server>\n"
    "        <connection connectionId=\"@ID@\" secure=\"false\" serverMajor=\"5\" serverMinor=\"2\" "
    "serverRevision=\"1\" remoteAdmin=\"false\" serverName=\"Lab &amp; &quot;Bench&quot;\" interfaceName=\"lo\" "
    "hostname=\"kxserver-host\" serverSerial=\"KXS-LAB\" state=\"3\" connectedTime=\"@TIME@\" "
    "host=\"127.0.0.1\" port=\"@PORT@\" error=\"false\" uuid=\"WrDA3gABERAiIjMzRERVVQ==\" "
    "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyEnabled=\"false\" tetherlyAvailable=\"false\" "
    "tetherlyId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyPin=\"AAAAAA==\" tetherlyAuthorized=\"0\" "
    "ip=\"127.0.0.1\"/>\n"
    "        <device vendor=\"Kx Vendor\" product=\"Kx Product\" idVendor=\"7531\" idProduct=\"260\" "
    "address=\"5\" connectionId=\"@ID@\" state=\"3\" serverSerial=\"KXS-LAB\" "
    "serverName=\"Lab &amp; &quot;Bench&quot;\" serverInterfaceName=\"lo\" deviceSerial=\"DEV-5\" "
    "connectionUUID=\"WrDA3gABERAiIjMzRERVVQ==\" boundConnectionUUID=\"ABEiM0RVZneImaq7zN3u/w==\" "
    "boundConnectionIp=\"CgAABQ==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
    "boundClientHostname=\"otherhost\" nickname=\"\" clientId=\"other-pc\" numConfigurations=\"1\" "
    "numInterfacesInFirstConfiguration=\"1\" "
    "firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" "
    "hideClientInfo=\"false\" badSerial=\"false\" parentHubPort=\"2\" parentHubAddress=\"1\" "
    "parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" parentHubContainerIDPrefix=\"0\" "
    "containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" numPorts=\"0\" "
    "boundTime=\"2026-12-14 20:00\" autoUse=\"port\"/>\n"
    "    </server>\n";

const char* const spareBlock =
    "    <server>\n"
    "        <connection connectionId=\"@ID@\" secure=\"false\" serverMajor=\"5\" serverMinor=\"2\" "
    "serverRevision=\"1\" remoteAdmin=\"false\" serverName=\"Spare\" interfaceName=\"lo\" "
    "hostname=\"kxserver-host\" serverSerial=\"KXS-SPARE\" state=\"3\" connectedTime=\"@TIME@\" "
    "host=\"127.0.0.1\" port=\"@PORT@\" error=\"false\" uuid=\"WrDA3gABERAiIjMzRERVVQ==\" "
    "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyEnabled=\"false\" tetherlyAvailable=\"false\" "
    "tetherlyId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyPin=\"AAAAAA==\" tetherlyAuthorized=\"0\" "
    "ip=\"127.0.0.1\"/>\n"
    "    </server>\n";

struct ConnectionFacts {
    std::string id;
    std::string time;
};

// The connection id and time the client gave the server named `escapedName`.
std::optional<ConnectionFacts> factsOf(const std::string& xml, const std::string& escapedName) {
    const std::regex pattern("<connection connectionId=\"([0-9]+)\"[^>]* serverName=\"" + escapedName +
                             "\"[^>]* connectedTime=\"([^\"]*)\"");
    std::smatch m;
    if (!std::regex_search(xml, m, pattern)) return std::nullopt;
    return ConnectionFacts{m[1], m[2]};
}

TEST(LocalCommandClientStateProcess, TwoServersAsTheClientKnowsThem) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    TestServer lab;
    TestServer spare;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    options.scenarioJson =
        R"({"login_ack": {"server_name": "Lab & \"Bench\"", "serial": "KXS-LAB"},
            "devices": [{"address": 1, "product": "Hub", "interface_class": 9, "num_ports": 4},
                        {"address": 5, "parent_hub_address": 1, "parent_hub_port": 2, "serial": "DEV-5",
                         "state": 3, "bound_uuid": "00112233445566778899aabbccddeeff", "client_id": "other-pc",
                         "bound_ip": "10.0.0.5", "bound_hostname": "otherhost",
                         "bound_time": "2026-12-14 20:00"}]})";
    ASSERT_TRUE(lab.start(options)) << lab.error();
    options.scenarioJson = R"({"login_ack": {"server_name": "Spare", "serial": "KXS-SPARE"}})";
    ASSERT_TRUE(spare.start(options)) << spare.error();

    // The port rule of the device behind the hub, which another client
    // holds, so that the rule does not make this client use it.
    box.writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(lab.port()) + ",127.0.0.1:" +
                                         std::to_string(spare.port()) + "\n[AutoShare]\nKXS-LAB.5=1\nAll=true\n");
    const std::string before = zoneClockNow();
    kxtest::SpawnOptions env;
    env.env = {zone};
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"}, env);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"))
        << box.readFile("/tmp/client.log") << client.stderrText();

    // Both logged in and the lab's devices known.
    std::string xml;
    const auto complete = [&] {
        const kxtest::RunResult r = box.run({Sandbox::clientPath, "-t", "GET CLIENT STATE"}, 20s);
        xml = r.out;
        return r.exitCode == 0 && xml.find("product=\"Kx Product\"") != std::string::npos &&
               xml.find(
                   "serverName=\"Spare\" interfaceName=\"lo\" hostname=\"kxserver-host\" "
                   "serverSerial=\"KXS-SPARE\" state=\"3\"") != std::string::npos;
    };
    ASSERT_TRUE(kxtest::waitUntil(complete, 30s)) << xml << box.readFile("/tmp/client.log");
    const std::string after = zoneClockNow();

    const std::optional<ConnectionFacts> labFacts = factsOf(xml, "Lab &amp; &quot;Bench&quot;");
    const std::optional<ConnectionFacts> spareFacts = factsOf(xml, "Spare");
    ASSERT_TRUE(labFacts && spareFacts) << xml;
    EXPECT_NE(labFacts->id, spareFacts->id);
    for (const ConnectionFacts* facts : {&*labFacts, &*spareFacts}) {
        EXPECT_LE(before, facts->time);
        EXPECT_LE(facts->time, after);
    }

    // The control client puts a line break after the reply.
    const std::string labText = serverBlock(labBlock, labFacts->id, labFacts->time, lab.port());
    const std::string spareText = serverBlock(spareBlock, spareFacts->id, spareFacts->time, spare.port());
    EXPECT_TRUE(xml == "<state>\n" + labText + spareText + "</state>\n\n" ||
                xml == "<state>\n" + spareText + labText + "</state>\n\n")
        << xml << "\nexpected, in either order:\n"
        << labText << spareText;

    const kxtest::RunResult exit = box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s);
    EXPECT_EQ(exit.out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
}

// A device name with a control character, as a server may send it: the
// document stays one a strict parser takes, the character replaced.
TEST(LocalCommandClientStateProcess, AControlCharacterInADeviceNameKeepsTheDocumentWellFormed) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    TestServer server;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    options.scenarioJson = R"({"devices": [{"address": 5, "product": "Key\u0001board"}]})";
    ASSERT_TRUE(server.start(options)) << server.error();
    box.writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n");
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"))
        << box.readFile("/tmp/client.log") << client.stderrText();

    std::string xml;
    const auto listed = [&] {
        const kxtest::RunResult r = box.run({Sandbox::clientPath, "-t", "GET CLIENT STATE"}, 20s);
        xml = r.out;
        return r.exitCode == 0 && xml.find("address=\"5\"") != std::string::npos;
    };
    ASSERT_TRUE(kxtest::waitUntil(listed, 30s)) << xml << box.readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::strictXmlParserTakes(xml)) << xml;
    // Written as the log writes it, so no raw control byte reaches a terminal.
    EXPECT_NE(xml.find(R"(product="Key\x01board")"), std::string::npos) << xml;

    EXPECT_EQ(box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
    server.stop();
}

// The answer to a request the client has no room for now.
const std::string busyAnswer = "ERROR: Too many requests waiting, try again later";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Servers that together announce more devices than the client keeps: the
// table holds its bound, the refusals are logged, GET CLIENT STATE lists
// what the table holds, and the client stays small.
TEST(LocalCommandClientStateProcess, ServersAnnouncingMoreDevicesThanTheClientKeepsAreCut) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    constexpr size_t serverCount = 5;
    constexpr size_t perServer = 1000;
    static_assert(serverCount * perServer > ServerTable::maxDevices, "more than the table keeps");
    std::vector<std::unique_ptr<TestServer>> servers;
    std::string hubs;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    for (size_t i = 0; i < serverCount; ++i) {
        options.scenarioJson = R"({"login_ack": {"serial": "KXS-)" + std::to_string(i) + R"("}})";
        servers.push_back(std::make_unique<TestServer>());
        ASSERT_TRUE(servers.back()->start(options)) << servers.back()->error();
        hubs += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(servers.back()->port());
    }
    box.writeFile("/tmp/home/.kxui", "[General]\nAutoFind=0\n[Settings]\nManualHubs=" + hubs + "\n");
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    for (auto& server : servers) {
        ASSERT_TRUE(server->waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");  // logged in, ready
        ASSERT_TRUE(server->command("flood 1 device " + std::to_string(perServer) + R"( {"address": 100})"))
            << server->error();
    }
    std::string xml;
    const auto full = [&] {
        const kxtest::RunResult r = box.run({Sandbox::clientPath, "-t", "GET CLIENT STATE"}, 20s);
        xml = r.out;
        return r.exitCode == 0 && occurrences(xml, "<device ") == ServerTable::maxDevices;
    };
    ASSERT_TRUE(kxtest::waitUntil(full, 60s)) << occurrences(xml, "<device ") << box.readFile("/tmp/client.log");
    // Every flood was sent whole, and what came past the bound stays out.
    for (auto& server : servers)
        ASSERT_TRUE(server->waitForEvents(
            [](const std::vector<TestServer::Event>& events) {
                for (const auto& e : events)
                    if (e.name == "flood_done") return true;
                return false;
            },
            30s));
    ASSERT_TRUE(full()) << occurrences(xml, "<device ");
    EXPECT_TRUE(kxtest::strictXmlParserTakes(xml));
    const std::string log = box.readFile("/tmp/client.log");
    EXPECT_GE(occurrences(log, "devices of all servers, further devices are dropped"), 1u) << log;
    EXPECT_LE(occurrences(log, "devices of all servers, further devices are dropped"), serverCount);
    const size_t peak = kxtest::peakResidentBytes(client.pid());
    if (peak != 0) {
        EXPECT_LT(peak, size_t{150} << 20);
    }
    std::printf("client peak resident: %zu KiB\n", peak / 1024);

    EXPECT_EQ(box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
}

// The socket request `request` (without its end byte) as the control client
// sends it; the reply, or empty when the exchange failed.
std::string socketRequest(const std::string& socketPath, const std::string& request,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kxtest::scaled(limit)).count());
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), std::min(socketPath.size(), sizeof addr.sun_path - 1));
    std::string reply;
    const std::string sent = request + "\x04";
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
        char chunk[65536];
        for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A full table (ServerTable::maxDevices devices) while 64 callers ask for
// the client state: SIGTERM ends the client while they are still waiting.
// The times (LIST -1: not answered within its bound) are printed, not
// judged.
TEST(LocalCommandClientStateProcess, AFullTableWithManyCallersStillAnswersAndStops) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    constexpr size_t serverCount = 4;
    constexpr size_t perServer = ServerTable::maxDevices / serverCount;
    std::vector<std::unique_ptr<TestServer>> servers;
    std::string hubs;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    for (size_t i = 0; i < serverCount; ++i) {
        options.scenarioJson = R"({"login_ack": {"serial": "KXS-)" + std::to_string(i) + R"("}})";
        servers.push_back(std::make_unique<TestServer>());
        ASSERT_TRUE(servers.back()->start(options)) << servers.back()->error();
        hubs += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(servers.back()->port());
    }
    box.writeFile("/tmp/home/.kxui", "[General]\nAutoFind=0\n[Settings]\nManualHubs=" + hubs + "\n");
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    for (auto& server : servers) {
        ASSERT_TRUE(server->waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");
        ASSERT_TRUE(server->command("flood 1 device " + std::to_string(perServer) + R"( {"address": 100})"))
            << server->error();
    }
    const std::string path = box.path("/tmp/kxclient_ipc/socket");
    ASSERT_TRUE(kxtest::waitUntil(
        [&] { return occurrences(socketRequest(path, "GET CLIENT STATE"), "<device ") == ServerTable::maxDevices; },
        60s));

    double idle = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string xml = socketRequest(path, "GET CLIENT STATE");
        idle = std::min(idle, secondsSince(start));
        ASSERT_EQ(occurrences(xml, "<device "), ServerTable::maxDevices);
    }

    constexpr int callers = 64;
    constexpr int callsEach = 1;
    std::atomic<bool> stopCalling{false};
    std::atomic<int> full{0}, other{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < callers; ++i)
        pool.emplace_back([&] {
            // Bounded in count; they stop once the client is gone.
            for (int n = 0; n < callsEach && !stopCalling; ++n) {
                const std::string reply = socketRequest(path, "GET CLIENT STATE");
                if (occurrences(reply, "<device ") == ServerTable::maxDevices)
                    ++full;
                else
                    ++other;
                if (reply.empty()) break;
            }
        });
    // The crowd is being served.
    ASSERT_TRUE(kxtest::waitUntil([&] { return full + other >= 1; }, 60s)) << full << " " << other;
    const auto listStart = std::chrono::steady_clock::now();
    // How long it waits behind the crowd is measured; on a busy machine it
    // may not be answered within its bound.
    const std::string list = socketRequest(path, "LIST", 30s);
    const double listTook = list.find("KXS-") != std::string::npos ? secondsSince(listStart) : -1;

    const auto termStart = std::chrono::steady_clock::now();
    client.signal(SIGTERM);
    int status = 0;
    const bool ended = client.waitExit(status, kxtest::scaled(60s));
    const double termTook = secondsSince(termStart);
    stopCalling = true;
    for (std::thread& t : pool) t.join();
    EXPECT_TRUE(ended) << "SIGTERM did not end the client while callers kept calling";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
    std::printf(
        "[ measure  ] GET CLIENT STATE of %zu devices idle: %.3f s; with %d callers: LIST %.3f s, "
        "SIGTERM %.3f s; %d full states, %d other replies\n",
        ServerTable::maxDevices, idle, callers, listTook, termTook, full.load(), other.load());
}

// The control client prints the reply's bytes as the client sent them,
// names in other scripts and outside the basic plane included, with one line
// break after them.
TEST(LocalCommandClientStateProcess, TheControlClientPrintsTheReplyByteForByte) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    TestServer server;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    options.scenarioJson =
        R"({"login_ack": {"server_name": "Stół \"Łódź\" ✓", "serial": "KXS-UTF"},
            "devices": [{"address": 5, "product": "Клавиатура 😀 <&>", "serial": "Seriennr. ß"}]})";
    ASSERT_TRUE(server.start(options)) << server.error();
    box.writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n");
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"))
        << box.readFile("/tmp/client.log") << client.stderrText();
    const std::string path = box.path("/tmp/kxclient_ipc/socket");
    std::string sent;
    ASSERT_TRUE(kxtest::waitUntil(
        [&] {
            sent = socketRequest(path, "GET CLIENT STATE");
            return sent.find("address=\"5\"") != std::string::npos;
        },
        30s))
        << sent << box.readFile("/tmp/client.log");
    ASSERT_NE(sent.find("Клавиатура 😀 &lt;&amp;&gt;"), std::string::npos) << sent;
    ASSERT_NE(sent.find("Stół &quot;Łódź&quot; ✓"), std::string::npos) << sent;
    // Nothing changes in between: both see the same state.
    const kxtest::RunResult printed = box.run({Sandbox::clientPath, "-t", "GET CLIENT STATE"}, 20s);
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_EQ(printed.out, sent + "\n");

    EXPECT_EQ(box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
}

// A client with one server of 1,024 devices (a state larger than a socket
// or a pipe takes at once) and `callers` callers of GET CLIENT STATE that
// have sent their requests and do not read yet. `general` are further
// lines of the settings' [General] group.
class HeldClientStates {
public:
    static constexpr size_t devices = 1024;

    void start(int callers = 64, const std::string& general = std::string()) {
        TestServer::Options options;
        options.netnsPid = box.holderPid();
        options.scenarioJson = R"({"login_ack": {"serial": "KXS-HELD"}})";
        ASSERT_TRUE(server.start(options)) << server.error();
        box.writeFile("/tmp/home/.kxui", "[General]\nAutoFind=0\n" + general + "[Settings]\nManualHubs=127.0.0.1:" +
                                             std::to_string(server.port()) + "\n");
        client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
        ASSERT_TRUE(server.waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");
        ASSERT_TRUE(server.command("flood 1 device " + std::to_string(devices) + R"( {"address": 100})"))
            << server.error();
        path = box.path("/tmp/kxclient_ipc/socket");
        ASSERT_TRUE(kxtest::waitUntil(
            [&] { return occurrences(socketRequest(path, "GET CLIENT STATE"), "<device ") == devices; }, 60s));
        for (int i = 0; i < callers; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            held.emplace_back(fd);
            timeval tv{};
            tv.tv_sec =
                static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kxtest::scaled(30s)).count());
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
            ASSERT_EQ(send(fd, "GET CLIENT STATE\x04", 17, MSG_NOSIGNAL), 17);
        }
    }

    // What a held caller reads now until the client ends the connection;
    // "failed" when it did not end it in order (a reset, or nothing for
    // 30 s), with the error in `error`.
    static std::string readAll(int fd, bool& failed, int* error = nullptr) {
        std::string reply;
        char chunk[65536];
        failed = false;
        for (;;) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                reply.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            failed = n < 0;
            if (error) *error = failed ? errno : 0;
            return reply;
        }
    }

    // Whether every held caller has begun to hear its reply.
    bool allAnswering() const {
        for (const os::Fd& fd : held) {
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, 0) == 0) return false;
        }
        return true;
    }

    static bool wholeState(const std::string& reply) {
        return occurrences(reply, "<device ") == devices && reply.size() > 9 &&
               reply.compare(reply.size() - 9, 9, "</state>\n") == 0;
    }

    Sandbox box;
    TestServer server;
    kxtest::Process client;
    std::string path;
    std::vector<os::Fd> held;
};

// Callers that do not read their states hold no place of the requests behind
// them: LIST is answered while every one of them still holds its reply, and
// each then reads its whole document (none was given up to make room).
TEST(LocalCommandClientStateProcess, CallersThatDoNotReadHoldNoPlaceOfLaterRequests) {
    KX_SKIP_WITHOUT_SANDBOX();
    HeldClientStates states;
    ASSERT_NO_FATAL_FAILURE(states.start());
    const std::string list = socketRequest(states.path, "LIST");
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.rfind("ERROR", 0), std::string::npos) << list.substr(0, 200);
    EXPECT_NE(list.find("below are the available devices"), std::string::npos) << list.substr(0, 200);
    int whole = 0;
    for (const os::Fd& fd : states.held) {
        bool failed = false;
        const std::string reply = HeldClientStates::readAll(fd.get(), failed);
        EXPECT_FALSE(failed) << errno;
        whole += HeldClientStates::wholeState(reply);
    }
    EXPECT_EQ(whole, 64);
    EXPECT_EQ(states.box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(states.client, 20s);
}

// More callers that do not read than replies are sent for them at once:
// each handler goes on to the next request rather than waiting for its
// caller to read, so a short command is answered while all of them still
// hold their replies; each of them then reads a whole state or, beyond the
// replies sent at once, the busy answer, and a caller that reads gets the
// same state whole. The time to read is set long, so that nothing here
// waits for it.
TEST(LocalCommandClientStateProcess, ManyCallersThatDoNotReadLeaveTheHandlersFree) {
    KX_SKIP_WITHOUT_SANDBOX();
    HeldClientStates states;
    constexpr int callers = 96;
    ASSERT_NO_FATAL_FAILURE(states.start(callers, "IpcReplyTimeout=3600\n"));
    // Every request was taken and answered, or is being answered.
    ASSERT_TRUE(kxtest::waitUntil([&] { return states.allAnswering(); }, 60s));
    const std::string list = socketRequest(states.path, "LIST");
    EXPECT_EQ(list.rfind("ERROR", 0), std::string::npos) << list.substr(0, 200);
    EXPECT_NE(list.find("below are the available devices"), std::string::npos) << list.substr(0, 200);
    int whole = 0, busy = 0;
    for (const os::Fd& fd : states.held) {
        bool failed = false;
        int error = 0;
        const std::string reply = HeldClientStates::readAll(fd.get(), failed, &error);
        EXPECT_FALSE(failed) << std::strerror(error);
        if (HeldClientStates::wholeState(reply))
            ++whole;
        else if (reply == busyAnswer)
            ++busy;
        else
            ADD_FAILURE() << reply.size() << " bytes: " << reply.substr(0, 200);
    }
    EXPECT_GE(whole, 1);
    EXPECT_EQ(whole + busy, callers);
    const std::string raw = socketRequest(states.path, "GET CLIENT STATE");
    ASSERT_TRUE(HeldClientStates::wholeState(raw)) << raw.size();
    const kxtest::RunResult printed = states.box.run({Sandbox::clientPath, "-t", "GET CLIENT STATE"}, 20s);
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_TRUE(printed.out == raw + "\n") << printed.out.size() << " bytes printed, " << raw.size() << " sent";
    EXPECT_EQ(states.box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(states.client, 20s);
}

// A reply its caller does not read in time is cut, and the caller can tell:
// on the socket the connection ends in a reset, not in order; on the FIFO
// pair what the requester had not read is replaced by a line that says so.
TEST(LocalCommandClientStateProcess, RepliesNotReadInTimeAreCutAndSaySo) {
    KX_SKIP_WITHOUT_SANDBOX();
    HeldClientStates states;
    ASSERT_NO_FATAL_FAILURE(states.start(1, "IpcReplyTimeout=1\n"));
    // A FIFO requester that opens the response FIFO and then does not read.
    Sandbox& box = states.box;
    {
        const os::Fd request(open(box.path("/tmp/kxclient").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(request.valid()) << errno;
        ASSERT_EQ(write(request.get(), "GET CLIENT STATE\n", 17), 17);
    }
    // Opened without waiting for the client to open its end, then read
    // waiting for the end of the file.
    const os::Fd response(open(box.path("/tmp/kxclient_response").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(response.valid()) << errno;
    ASSERT_EQ(fcntl(response.get(), F_SETFL, 0), 0);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "Failed to write ipc local response", 60s))
        << box.readFile("/tmp/client.log");
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC Server fwrite failed", 60s))
        << box.readFile("/tmp/client.log");

    bool failed = false;
    int error = 0;
    const std::string cut = HeldClientStates::readAll(states.held.front().get(), failed, &error);
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
    EXPECT_FALSE(cut.empty());
    EXPECT_FALSE(HeldClientStates::wholeState(cut)) << cut.size();

    std::string piped;
    char chunk[65536];
    for (ssize_t n; (n = read(response.get(), chunk, sizeof chunk)) > 0;) piped.append(chunk, static_cast<size_t>(n));
    // It had read nothing: nothing of the state is left before the line.
    EXPECT_TRUE(piped == "\nERROR: Reply cut short\n") << piped.size() << " bytes";

    EXPECT_EQ(box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(states.client, 20s);
}

// SIGTERM ends the client while such callers hold their replies, and none
// of them is left waiting: each connection ends, and one whose reply was cut
// short by the stop hears a reset rather than an orderly end.
TEST(LocalCommandClientStateProcess, SigtermEndsTheClientWhileCallersHoldTheirStates) {
    KX_SKIP_WITHOUT_SANDBOX();
    HeldClientStates states;
    ASSERT_NO_FATAL_FAILURE(states.start());
    // Every caller has begun to hear its reply.
    ASSERT_TRUE(kxtest::waitUntil([&] { return states.allAnswering(); }, 60s));
    states.client.signal(SIGTERM);
    kxtest::expectCleanExit(states.client, 30s);
    int ended = 0;
    for (const os::Fd& fd : states.held) {
        bool failed = false;
        int error = 0;
        const std::string reply = HeldClientStates::readAll(fd.get(), failed, &error);
        // Answered whole (the state, or the busy answer), or cut.
        const bool whole = HeldClientStates::wholeState(reply) || reply == busyAnswer;
        EXPECT_TRUE(failed ? error == ECONNRESET && !whole : whole) << reply.size() << " " << std::strerror(error);
        ended += failed ? error == ECONNRESET : whole;
    }
    EXPECT_EQ(ended, static_cast<int>(states.held.size()));
}

}  // namespace
