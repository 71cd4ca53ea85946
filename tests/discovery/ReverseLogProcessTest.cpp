// Peers that connect to the reverse port again and again, from one address
// or from many, and never log in: whatever they do, the log grows by at most
// 256 KiB a second of their storm, and the records still name them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Connects to the plain reverse port from each of `sources` in turn, closing
// each connection at once (with a reset, so no port waits), in four
// processes, until `count` connections are made or `seconds` have passed.
std::string stormScript(const std::string& sources, int count, int seconds) {
    return "import socket, struct, sys, time\n"
           "from multiprocessing import Pool\n"
           "sources = " +
           sources +
           "\n"
           "def storm(k):\n"
           "    end = time.monotonic() + " +
           std::to_string(seconds) +
           "\n"
           "    made = 0\n"
           "    for n in range(" +
           std::to_string(count / 4) +
           "):\n"
           "        if time.monotonic() > end: break\n"
           "        s = socket.socket()\n"
           "        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
           "        try:\n"
           "            s.bind((sources[(k + 4 * n) % len(sources)], 0))\n"
           "            s.connect(('127.0.0.1', 7573))\n"
           "            made += 1\n"
           "        except OSError:\n"
           "            pass\n"
           "        s.close()\n"
           "    return made\n"
           "with Pool(4) as pool:\n"
           "    print(sum(pool.map(storm, range(4))))\n";
}

TEST(ReverseLogProcess, ReconnectStormsFromOneOrManyAddressesAreBoundInLogBytes) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    box.writeFile("/tmp/home/.kxui", "[General]\nReverseLookup=1\n");
    kxtest::Process client = kxtest::startForeground(box);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "ReverseLookupService listening on port 7573"))
        << box.readFile("/tmp/client.log");

    const struct {
        const char* what;
        std::string sources;  // a Python list of addresses
        const char* named;    // an address the records name
    } storms[] = {
        {"one address", "['127.0.1.2']", "Reverse connection from 127.0.1.2 port "},
        {"128 addresses", "['127.0.2.%d' % (i + 2) for i in range(128)]", "Reverse connection from 127.0.2."},
    };
    for (const auto& s : storms) {
        SCOPED_TRACE(s.what);
        const size_t logBefore = box.readFile("/tmp/client.log").size();
        const auto started = std::chrono::steady_clock::now();
        const kxtest::RunResult r = box.run({"/usr/bin/python3", "-c", stormScript(s.sources, 40000, 4)}, 120s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Every connection the storm made has been taken once the local
        // commands answer after it; a second answer lets the last records out.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(contains(box.run({Sandbox::clientPath, "-t", "LIST"}, 20s).out, "Reverse Lookup currently on"));
        const double seconds =
            std::max(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        const std::string log = box.readFile("/tmp/client.log");
        const size_t grown = log.size() - logBefore;
        std::printf("%s: %s connections, log grew %zu bytes in %.2f s\n", s.what, r.out.c_str(), grown, seconds);
        EXPECT_LE(grown, static_cast<size_t>(256 * 1024 * seconds));
        EXPECT_TRUE(contains(log.substr(logBefore), s.named));
    }

    EXPECT_EQ(box.run({Sandbox::clientPath, "-t", "EXIT"}, 20s).out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
}

}  // namespace
