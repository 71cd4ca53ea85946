// The local command server: the interpreter and its transports.
#pragma once

#include <wx/event.h>

class LocalApplication;

class IPCServer {
public:
    explicit IPCServer(LocalApplication& app) : app(app) {}
    virtual ~IPCServer() = default;

    virtual bool start() = 0;
    // Unbinds the server's handlers and ends its threads.
    virtual void stop() = 0;

    void bindEvents();
    void unbindEvents();

    void onDeviceEvent(wxThreadEvent& event);
    void onBindAck(wxThreadEvent& event);
    void onIpcRequest(wxThreadEvent& event);
    void onListReverseClientsAck(wxThreadEvent& event);

protected:
    LocalApplication& app;
    bool daemon = false;

private:
    bool bound = false;
};
