// A network namespace with the test rendezvous service (rendezvous_service.py)
// for the rendezvous client and the Tetherly lookup: one veth end "kxr0"
// holding 10.77.0.1, 10.77.0.2, ... (the service listens on the first), its
// peer "kxr1" up without address, and loopback up.
//
//     NETLAB_SKIP_UNLESS_POSSIBLE();
//     RendezvousLab lab;
//     ASSERT_TRUE(lab.up(2, {"--no-keepalive-ack"})) << lab.error();
//     { netlab::ScopedNetns in(lab.ns()); /* clients made here live there */ }
//     auto line = lab.waitLine("REGISTERED");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "discovery/NetLab.h"
#include "discovery/rendezvous/RendezvousClient.h"
#include "support/TimeScale.h"

namespace rdvtest {

// Lower-case hex, as the test service prints identifiers and PINs.
inline std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    return hex(bytes.data(), N);
}

using namespace std::chrono_literals;

constexpr const char* serviceAddress = "10.77.0.1";

inline std::string localAddress(int index) { return "10.77.0." + std::to_string(index + 1); }

class RendezvousLab {
public:
    // `addresses` local addresses on kxr0; `serviceArgs` go to the service.
    bool up(int addresses, const std::vector<std::string>& serviceArgs = {}) {
        const std::string ip = netlab::ipCommand();
        if (!ns_.valid() || ip.empty()) return fail("no namespace");
        std::vector<std::vector<std::string>> commands = {
            {ip, "link", "set", "lo", "up"},
            {ip, "link", "add", "kxr0", "type", "veth", "peer", "name", "kxr1"},
        };
        for (int i = 0; i < addresses; ++i)
            commands.push_back({ip, "addr", "add", localAddress(i) + "/24", "dev", "kxr0"});
        commands.push_back({ip, "link", "set", "kxr1", "up"});
        commands.push_back({ip, "link", "set", "kxr0", "up"});
        for (const auto& command : commands)
            if (!netlab::runIn(ns_, command, &error_)) return false;
        std::vector<std::string> argv = {"/usr/bin/python3", KX_SOURCE_DIR "/tests/discovery/rendezvous_service.py",
                                         "--bind", serviceAddress};
        argv.insert(argv.end(), serviceArgs.begin(), serviceArgs.end());
        service_ = netlab::spawnIn(ns_, argv);
        const auto first = service_.readLine(kxtest::scaled(20s));
        if (!first || first->rfind("PORT ", 0) != 0) return fail("service did not start: " + service_.stderrText());
        port_ = std::stoi(first->substr(5));
        return true;
    }

    const std::string& error() const { return error_; }
    const netlab::NetNamespace& ns() const { return ns_; }
    int port() const { return port_; }

    // Sends the service one of its input commands.
    bool tell(const std::string& line) { return service_.writeLine(line); }

    // The next service line that starts with `prefix` (earlier ones are kept
    // in lines()).
    std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        for (int guard = 0; guard < 10000; ++guard) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const auto line = service_.readLine(left);
            if (!line) return std::nullopt;
            lines_.push_back(*line);
            if (line->rfind(prefix, 0) == 0) return line;
        }
        return std::nullopt;
    }
    // Every line the service printed until it saw a "mark" datagram sent now:
    // all it did for datagrams that reached it before.
    std::vector<std::string> linesUntilMark() {
        const size_t from = lines_.size();
        {
            netlab::ScopedNetns in(ns_);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = endpoint();
            sendto(fd, "mark", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            close(fd);
        }
        waitLine("MARK");
        return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
    }
    const std::vector<std::string>& lines() const { return lines_; }
    // Everything the service printed so far, for a failure message.
    std::string transcript() const {
        std::string text = "service said:";
        for (const auto& line : lines_) text += "\n  " + line;
        return text;
    }

    sockaddr_in endpoint() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, serviceAddress, &to.sin_addr);
        return to;
    }

    rendezvous::RendezvousOptions options(const rendezvous::TetherlyId& id, const rendezvous::TetherlyPin& pin) const {
        rendezvous::RendezvousOptions o;
        o.host = serviceAddress;
        o.port = std::to_string(port_);
        o.ownId = id;
        o.ownPin = pin;
        // The service is a Python program that may answer late on a busy
        // machine (its first key exchange is by far its slowest): the
        // product's one-second default would move on to the next address
        // and the test would see another order of events. A stop still
        // ends the wait at once.
        o.receiveTimeout = kxtest::scaled(20s);
        return o;
    }

private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    netlab::NetNamespace ns_;
    netlab::Child service_;
    std::string error_;
    int port_ = 0;
    std::vector<std::string> lines_;
};

// Records what a rendezvous client tells its owner; requests `wanted` (when
// set) once registered.
class Recorder : public rendezvous::RendezvousListener {
public:
    explicit Recorder(const char* identity) : identity(identity) {}
    ~Recorder() override {
        MutexLock guard(lock);
        if (state.link) close(state.link->socket);
    }

    std::optional<std::pair<rendezvous::TetherlyId, rendezvous::TetherlyPin>> wanted;

    void wrongPin(const rendezvous::TetherlyId& id, const rendezvous::TetherlyPin& pin) override EXCLUDES(lock) {
        MutexLock guard(lock);
        state.wrongPins.emplace_back(id, pin);
        signal.notifyAll();
    }
    void log(const std::string& text) override EXCLUDES(lock) {
        MutexLock guard(lock);
        state.logs.push_back(text);
    }
    void registered(rendezvous::RendezvousClient& client) override {
        if (wanted) client.requestPeer(wanted->first, wanted->second);
    }
    void disconnected() override EXCLUDES(lock) {
        MutexLock guard(lock);
        ++state.disconnects;
        signal.notifyAll();
    }
    void connectionAvailable(rendezvous::PunchedPath& handed) override EXCLUDES(lock) {
        MutexLock guard(lock);
        state.link = handed;
        handed.socket = -1;
        signal.notifyAll();
    }
    const char* roleText() override { return identity; }
    void registrationResult(const rendezvous::Token&, uint8_t status) override EXCLUDES(lock) {
        MutexLock guard(lock);
        state.statuses.push_back(status);
    }

    struct State {
        std::vector<std::pair<rendezvous::TetherlyId, rendezvous::TetherlyPin>> wrongPins;
        std::vector<std::string> logs;
        std::vector<uint8_t> statuses;
        std::optional<rendezvous::PunchedPath> link;
        int disconnects = 0;
    };

    // Waits (bounded) until `done(state)` holds.
    template <class Done>
    bool waitFor(Done done, std::chrono::milliseconds timeout = 20s) EXCLUDES(lock) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        MutexLock guard(lock);
        while (!done(static_cast<const State&>(state)))
            if (!signal.waitUntil(lock, deadline)) return done(static_cast<const State&>(state));
        return true;
    }

    Mutex lock;
    CondVar signal;
    State state GUARDED_BY(lock);

private:
    const char* identity;
};

// Whether a text sent through socket `from` to `to` arrives on socket `at`
// (waits, bounded); the source it came from goes to `source`. Datagrams of
// the meeting still on the way (a second probe) are passed over.
inline bool passes(int from, const sockaddr_storage& to, int at, sockaddr_in* source = nullptr) {
    static const char text[] = "through the punched path";
    if (sendto(from, text, sizeof text, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) !=
        static_cast<ssize_t>(sizeof text))
        return false;
    for (int guard = 0; guard < 16; ++guard) {
        pollfd p{at, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kxtest::scaled(10s).count())) != 1) return false;
        char buffer[128];
        sockaddr_in src{};
        socklen_t length = sizeof src;
        const ssize_t got =
            recvfrom(at, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &length);
        if (got != static_cast<ssize_t>(sizeof text) || std::string(buffer) != text) continue;
        if (source) *source = src;
        return true;
    }
    return false;
}

}  // namespace rdvtest
