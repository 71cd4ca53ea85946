#include "discovery/SandboxLink.h"

#include <chrono>
#include <vector>

#include "support/TimeScale.h"

using namespace std::chrono_literals;

namespace netlab {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string linkSandbox(const NetNamespace& serverNs, kxtest::Sandbox& box, const SandboxLink& link) {
    const std::string ip = ipCommand();
    std::string error;
    if (!runIn(serverNs,
               {ip, "link", "add", link.serverInterface, "type", "veth", "peer", "name", link.clientInterface, "netns",
                "/proc/" + std::to_string(box.holderPid()) + "/ns/net"},
               &error))
        return error;
    std::vector<std::vector<std::string>> server = {
        {ip, "link", "set", "lo", "up"},
        {ip, "addr", "add", std::string(link.serverAddress) + "/24", "dev", link.serverInterface},
    };
    // The client's side is configured from inside the sandbox.
    std::vector<std::vector<std::string>> client = {
        {ip, "addr", "add", std::string(link.clientAddress) + "/24", "dev", link.clientInterface},
    };
    if (link.multicast) {
        server.push_back({ip, "link", "set", link.serverInterface, "multicast", "on"});
        client.push_back({ip, "link", "set", link.clientInterface, "multicast", "on"});
    }
    server.push_back({ip, "link", "set", link.serverInterface, "up"});
    client.push_back({ip, "link", "set", link.clientInterface, "up"});
    if (link.multicast) {
        server.push_back({ip, "route", "add", "224.0.0.0/4", "dev", link.serverInterface});
        client.push_back({ip, "route", "add", "224.0.0.0/4", "dev", link.clientInterface});
    }
    for (const auto& c : server)
        if (!runIn(serverNs, c, &error)) return error;
    for (const auto& c : client) {
        const kxtest::RunResult r = box.run(c, 10s);
        if (r.exitCode != 0) return c[1] + " " + c[2] + ": " + r.err;
    }
    const bool up = kxtest::waitUntil(
        [&] {
            const kxtest::RunResult r = box.run({ip, "-o", "link", "show", "dev", link.clientInterface}, 10s);
            return contains(r.out, "LOWER_UP") && contains(r.out, "state UP");
        },
        10s);
    return up ? std::string() : "the veth pair did not come up";
}

}  // namespace netlab
