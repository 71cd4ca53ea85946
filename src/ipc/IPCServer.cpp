/*
 * Connects IPCServer's four handlers to the application's event target and disconnects them again.
 * They handle thread events with the device-event, bind-ack, IPC-request and reverse-client-list
 * ids. The bound flag makes repeated calls to either method harmless. Device and bind-ack events
 * are skipped on to other handlers, while IPC requests and reverse-client acks stop here with no
 * action.
 */
#include "ipc/IPCServer.h"

#include "app/EventIds.h"
#include "app/LocalApplication.h"

void IPCServer::bindEvents() {
    if (bound) return;
    wxEvtHandler* target = app.eventTarget();
    target->Bind(wxEVT_THREAD, &IPCServer::onDeviceEvent, this, EVT_DEVICE_EVENT);
    target->Bind(wxEVT_THREAD, &IPCServer::onBindAck, this, EVT_BIND_ACK);
    target->Bind(wxEVT_THREAD, &IPCServer::onIpcRequest, this, EVT_IPC_REQUEST);
    target->Bind(wxEVT_THREAD, &IPCServer::onListReverseClientsAck, this, EVT_LIST_REVERSE_CLIENTS_ACK);
    bound = true;
}

// Each Unbind repeats the handler, object and id that bindEvents passed to Bind; without an exact
// match the binding would stay.
void IPCServer::unbindEvents() {
    if (!bound) return;
    wxEvtHandler* target = app.eventTarget();
    target->Unbind(wxEVT_THREAD, &IPCServer::onDeviceEvent, this, EVT_DEVICE_EVENT);
    target->Unbind(wxEVT_THREAD, &IPCServer::onBindAck, this, EVT_BIND_ACK);
    target->Unbind(wxEVT_THREAD, &IPCServer::onIpcRequest, this, EVT_IPC_REQUEST);
    target->Unbind(wxEVT_THREAD, &IPCServer::onListReverseClientsAck, this, EVT_LIST_REVERSE_CLIENTS_ACK);
    bound = false;
}

// Pending waits and the interpreter come with the local command transports;
// until then the broadcast ids pass on untouched.
void IPCServer::onDeviceEvent(wxThreadEvent& event) { event.Skip(); }
void IPCServer::onBindAck(wxThreadEvent& event) { event.Skip(); }
void IPCServer::onIpcRequest(wxThreadEvent&) {}
void IPCServer::onListReverseClientsAck(wxThreadEvent&) {}
