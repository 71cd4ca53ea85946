// Marks a thread whose messages to a server are the data path: while the
// connection has nothing waiting to go out, such a thread writes its message
// to the server itself instead of handing it to the transmit thread (one
// thread hand-over less per request). Only threads that may block for as
// long as a send can take use it, never the main thread.
#pragma once

class DirectSendScope {
public:
    DirectSendScope() { flag() = true; }
    ~DirectSendScope() { flag() = false; }
    DirectSendScope(const DirectSendScope&) = delete;
    DirectSendScope& operator=(const DirectSendScope&) = delete;

    static bool active() { return flag(); }

private:
    static bool& flag() {
        thread_local bool on = false;
        return on;
    }
};
