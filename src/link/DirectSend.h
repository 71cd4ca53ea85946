// Marks a thread whose messages to a server are the data path: while the
// connection has nothing waiting to go out, such a thread writes its message
// to the server itself instead of handing it to the transmit thread (one
// thread hand-over less per request). Only threads that may block for as
// long as a send can take use it, never the main thread.
//
// A thread that knows more messages follow at once (requests already read
// and waiting) may hold its messages back: they then leave together in one
// write when it stops holding, which saves a send and a network packet per
// message. Held messages keep their connection's direct-send registration,
// so the thread must flush before anything that may wait long.
#pragma once

#include <cstddef>
#include <vector>

#include "wire/Message.h"

class Connection;

class DirectSendScope {
public:
    DirectSendScope();
    ~DirectSendScope();  // sends what is still held
    DirectSendScope(const DirectSendScope&) = delete;
    DirectSendScope& operator=(const DirectSendScope&) = delete;

    static bool active() { return state().active; }
    // Whether this thread's next messages wait for the ones after them.
    // Turning it off sends nothing by itself: the next message or flush do.
    static void holdBack(bool hold) { state().hold = hold; }
    // Sends the held messages now.
    static void flush();
    // Whether this thread holds messages.
    static bool holding() { return state().connection != nullptr; }

    // More than this many held messages leave at once anyway.
    static constexpr size_t maxHeld = 8;

private:
    friend class Connection;
    struct State {
        bool active = false;
        bool hold = false;
        Connection* connection = nullptr;  // whose messages are held
        std::vector<MessageBuffer> held;
    };
    static State& state() {
        thread_local State current;
        return current;
    }
};
