// The requests for server connections, each handed to the one connection it
// names, or, when it names a server, to each connection in turn until one
// takes it: a call on the main thread, never a broadcast to every connection.
// The use records call the use requests (UseLink); the server requests come
// as events the application posts.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <functional>

#include "events/Subscription.h"
#include "events/UseLink.h"

class ProtocolHandler;

class ConnectionRequests final : public UseLink {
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

    // Binds the request ids on `bus`; unbind or the destructor unbinds them.
    // The use calls go on after the unbind.
    ConnectionRequests(wxEvtHandler* bus, Directory& directory);
    ~ConnectionRequests() { unbind(); }
    void bind();
    void unbind();
    ConnectionRequests(const ConnectionRequests&) = delete;
    ConnectionRequests& operator=(const ConnectionRequests&) = delete;

    void route(wxThreadEvent& event);

    // UseLink
    bool useDevice(uint16_t connectionId, uint32_t address) override;
    bool useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) override;
    bool stopUsingDevice(uint16_t connectionId, uint32_t address) override;
    bool attachLent(DeviceAnswerEvent& lent) override;
    bool detachDevice(uint16_t connectionId, uint32_t address) override;
    bool listReverseClients(const wxString& serverSerial) override;

private:
    // True when a connection took the request.
    template <class P, class Call>
    bool toConnection(wxThreadEvent& event, Call call);
    template <class P, class Call>
    bool toServer(wxThreadEvent& event, Call call);
    bool toConnection(wxThreadEvent& event);

    wxEvtHandler* const bus;
    Directory& directory;
    bus::Subscription subscription;
    bool bound = false;
};
