// The requests the application posts for server connections (use, release,
// and the server requests), each handed to the one connection it names, or,
// when it names a server, to each connection in turn until one takes it: a
// call on the main thread, never a broadcast to every connection.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <functional>

#include "events/Subscription.h"

class ProtocolHandler;

class ConnectionRequests {
public:
    // Where the connections are found (main thread).
    class Directory {
    public:
        // Calls `request` with the handler of connection `id`, unless that
        // connection is gone, not logged in yet or closing; true when called.
        virtual bool withHandler(uint16_t id, const std::function<void(ProtocolHandler&)>& request) = 0;
        // Calls `request` with each logged-in connection's handler until it
        // returns true; true then.
        virtual bool untilTaken(const std::function<bool(ProtocolHandler&)>& request) = 0;

    protected:
        ~Directory() = default;
    };

    // Binds the request ids on `bus`; the destructor unbinds them.
    ConnectionRequests(wxEvtHandler* bus, Directory& directory);
    ~ConnectionRequests();
    ConnectionRequests(const ConnectionRequests&) = delete;
    ConnectionRequests& operator=(const ConnectionRequests&) = delete;

    void route(wxThreadEvent& event);

private:
    // True when a connection took the request.
    template <class P, class Call>
    bool toConnection(wxThreadEvent& event, Call call);
    template <class P, class Call>
    bool toServer(wxThreadEvent& event, Call call);
    bool toConnection(wxThreadEvent& event);

    Directory& directory;
    bus::Subscription subscription;
};
