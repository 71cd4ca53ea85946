// What a test learns from the connection states it recorded: which
// connections logged in and which closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "support/EventRecorder.h"
#include "wire/Message.h"

class Settings;

namespace kxtest {

class ConnectionStates {
public:
    // `recorder` records EVT_CONNECTION_STATE.
    explicit ConnectionStates(const EventRecorder& recorder) : recorder(recorder) {}

    std::vector<ConnectionEvent> all() const { return recorder.payloads<ConnectionEvent>(EVT_CONNECTION_STATE); }
    std::set<uint16_t> loggedIn() const {
        std::set<uint16_t> ids;
        for (const auto& s : all())
            if (s.state == 3) ids.insert(s.connectionId);
        return ids;
    }
    bool closed(uint16_t id) const {
        for (const auto& s : all())
            if (s.connectionId == id && s.state == CONNECTION_STATE_CLOSED) return true;
        return false;
    }

private:
    const EventRecorder& recorder;
};

// The socket of this process that is connected to `port` on loopback (IPv4),
// or -1.
int socketConnectedTo(int port);

// Waits (bounded) until this process's socket connected to `port` takes no
// more data: its send buffer is full and a sender on it is held up.
bool sendsHeldUpTo(int port, std::chrono::milliseconds timeout);

// Settings for a test that stalls its server mid-send: the pings go quiet for
// far longer than the test waits, so the close that ends it is the one asked
// for, not the ping time-out; messages go raw, so a big one is as big on the
// wire.
void quietPingsRawMessages(Settings& settings);

// A ping of 32 MiB, far more than the socket buffers hold, its payload
// sprinkled with random bytes.
MessageBuffer bigPing();

}  // namespace kxtest
