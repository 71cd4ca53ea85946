// Texts a server chose, as the real client's replies show them on the
// operator's terminal: a scripted server on the sandbox's loopback names
// itself and its devices with terminal controls (screen clear, window title,
// clipboard write, hidden text, a forged line, C1 and Unicode separators);
// LIST, DEVICE INFO, SERVER INFO and LIST REVERSE show them escaped, and
// the replies' own line breaks stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

constexpr const char* client = Sandbox::clientPath;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

kxtest::RunResult control(const Sandbox& box, const std::string& command) {
    return box.run({client, "-t", command}, 20s);
}

// What no reply may carry raw: C0 but the line feed, DEL, the C1 controls
// (UTF-8 C2 80 - C2 9F), U+2028 and U+2029.
std::string firstTerminalControl(const std::string& reply) {
    for (size_t i = 0; i < reply.size(); ++i) {
        const auto c = static_cast<unsigned char>(reply[i]);
        const auto next = i + 1 < reply.size() ? static_cast<unsigned char>(reply[i + 1]) : 0;
        const auto third = i + 2 < reply.size() ? static_cast<unsigned char>(reply[i + 2]) : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)))
            return "byte " + std::to_string(c) + " at " + std::to_string(i);
    }
    return std::string();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

struct HostileText {
    const char* what;
    const char* json;   // as the server's scenario spells it
    const char* shown;  // as the reply must show it
};

const HostileText hostileTexts[] = {
    {"screen clear", "Cam\\u001b[2J\\u001b[H", "Cam\\x1b[2J\\x1b[H"},
    {"window title", "Cam\\u001b]0;owned\\u0007", "Cam\\x1b]0;owned\\x07"},
    {"clipboard write", "Cam\\u001b]52;c;aGk=\\u0007", "Cam\\x1b]52;c;aGk=\\x07"},
    {"hidden text", "Cam\\u001b[8mhidden", "Cam\\x1b[8mhidden"},
    {"forged line", "Cam\\r  *--> Fake (1.1)", "Cam\\r  *--> Fake (1.1)"},
    {"line feed", "Cam\\nFAILED: x", "Cam\\nFAILED: x"},
    {"tab and DEL", "Cam\\t\\u007f", "Cam\\t\\x7f"},
    {"C1 CSI", "Cam\\u009b2J\\u0085", "Cam\\u009b2J\\u0085"},
    {"line and paragraph separators", "Cam\\u2028\\u2029", "Cam\\u2028\\u2029"},
    {"backslash as it is", "C:\\\\x1b", "C:\\x1b"},
};

TEST(LocalCommandPeerTextsProcess, RepliesShowAServersControlCharactersEscaped) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    TestServer server;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    // Device i + 5 carries text i as its product; device 5 also as vendor
    // and serial. The host name holds a control too, so device addresses
    // are shown in their numeric form.
    std::string devices;
    for (size_t i = 0; i < std::size(hostileTexts); ++i) {
        devices += std::string(i ? "," : "") + "{\"address\": " + std::to_string(5 + i) + ", \"product\": \"" +
                   hostileTexts[i].json + "\"";
        if (i == 0) devices += ", \"vendor\": \"V\\u001b[2J\", \"serial\": \"S\\r\\nX\\u009b\"";
        devices += "}";
    }
    options.scenarioJson =
        "{\"login_ack\": {\"server_name\": \"Lab\\u001b]0;pwn\\u0007\", \"hostname\": "
        "\"host\\u001b[8m\"}, \"devices\": [" +
        devices + "]}";
    ASSERT_TRUE(server.start(options)) << server.error();
    box.writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n");
    kxtest::Process p = kxtest::startForeground(box);

    std::string list;
    ASSERT_TRUE(kxtest::waitUntil(
        [&] {
            list = control(box, "LIST").out;
            return contains(list, std::string(std::rbegin(hostileTexts)->shown) + " (");
        },
        30s))
        << list << box.readFile("/tmp/client.log");
    EXPECT_EQ(firstTerminalControl(list), "") << list;
    EXPECT_TRUE(hasLine(list, "Lab\\x1b]0;pwn\\x07 (host\\x1b[8m:" + std::to_string(server.port()) + ") ")) << list;
    for (size_t i = 0; i < std::size(hostileTexts); ++i) {
        SCOPED_TRACE(hostileTexts[i].what);
        const std::string number = std::to_string((std::uint64_t{1} << 32) + 5 + i);
        EXPECT_TRUE(hasLine(list, std::string("   --> ") + hostileTexts[i].shown + " (" + number + ") ")) << list;
    }

    const std::string deviceNumber = std::to_string((std::uint64_t{1} << 32) + 5);
    const std::string info = control(box, "DEVICE INFO," + deviceNumber).out;
    EXPECT_EQ(firstTerminalControl(info), "") << info;
    EXPECT_TRUE(hasLine(info, "ADDRESS: " + deviceNumber)) << info;
    EXPECT_TRUE(hasLine(info, "VENDOR: V\\x1b[2J")) << info;
    EXPECT_TRUE(hasLine(info, std::string("PRODUCT: ") + hostileTexts[0].shown)) << info;
    EXPECT_TRUE(hasLine(info, "SERIAL: S\\r\\nX\\u009b")) << info;

    const std::string serverInfo = control(box, "SERVER INFO,Lab\x1b]0;pwn\x07").out;
    EXPECT_EQ(firstTerminalControl(serverInfo), "") << serverInfo;
    EXPECT_TRUE(hasLine(serverInfo, "NAME: Lab\\x1b]0;pwn\\x07")) << serverInfo;
    EXPECT_TRUE(hasLine(serverInfo, "ADDRESS: 127.0.0.1 (127.0.0.1)")) << serverInfo;

    // The reverse-client list is one entry a line: its line breaks stay.
    // The server answers the request as it comes, within the client's wait.
    const std::string answer = "10.0.0.5:7573\x1b[2J\r\n10.0.0.6:7574\r\xc2\x9b\n10.0.0.7:7575";
    ASSERT_TRUE(server.command("scenario {\"reverse_clients\": " + TestServer::jsonQuote(answer) + "}"));
    const kxtest::RunResult reverse = control(box, "LIST REVERSE,KXS-TEST-0001");
    EXPECT_EQ(reverse.out, "10.0.0.5:7573\\x1b[2J\r\n10.0.0.6:7574\\r\\u009b\n10.0.0.7:7575\n");
    EXPECT_TRUE(server.waitForFrame(1, 64, 20s));

    EXPECT_EQ(control(box, "EXIT").out, "OK\n");
    kxtest::expectCleanExit(p, 20s);
    server.stop();
}

}  // namespace
