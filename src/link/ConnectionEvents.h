// The notifications meant for connections: a close request, a server's
// changed settings, the protocol handler's creation (each naming its
// connection, a close also every connection) and the server debug level
// (for every connection). Heard once on the bus and handed, on the main
// thread, to the connections they are for, as calls; no connection hears
// another's.
#pragma once

#include <wx/event.h>

#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "events/Subscription.h"

class Connection;

class ConnectionEvents {
public:
    // A connection's place among those the events reach, from its making
    // to its deletion. The events are heard on a bus while a connection on
    // it is a member.
    class Membership {
    public:
        Membership(wxEvtHandler* bus, Connection& connection);
        ~Membership();
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

    private:
        const std::shared_ptr<ConnectionEvents> events;
        Connection& connection;
    };

    explicit ConnectionEvents(wxEvtHandler* bus);
    ~ConnectionEvents();
    ConnectionEvents(const ConnectionEvents&) = delete;
    ConnectionEvents& operator=(const ConnectionEvents&) = delete;

private:
    // The one instance of `bus`, made when its first connection joins.
    static std::shared_ptr<ConnectionEvents> of(wxEvtHandler* bus);

    void onCloseRequest(wxThreadEvent& event) EXCLUDES(lock);
    void onServerConfigChanged(wxThreadEvent& event) EXCLUDES(lock);
    void onSetDebugLevel(wxThreadEvent& event) EXCLUDES(lock);
    void onBindProtocolHandler(wxThreadEvent& event) EXCLUDES(lock);

    wxEvtHandler* const bus;
    bus::Subscription subscription;
    // Held while a call runs, so no member goes meanwhile; a connection
    // takes it only as it is made or deleted, never from its calls.
    Mutex lock;
    std::vector<Connection*> members GUARDED_BY(lock);
};
