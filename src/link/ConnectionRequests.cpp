/*
 * Routes requests posted on the bus to a connection's protocol handler through the Directory given
 * at construction. Each id in the table is bound to route. route picks the payload type for the
 * id, extracts it, and then either hands it to the connection the payload names (withHandler) or
 * offers it to connections in turn until one takes it (untilTaken). route then decides whether the
 * event goes on to other handlers. The direct calls at the end take the same two paths, keyed by
 * connection id or by server serial.
 */
#include "link/ConnectionRequests.h"

#include <functional>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/ProtocolHandler.h"

namespace {

// Every id here is bound to route. An id that is listed here but has no case in toConnection is
// extracted nowhere and counts as not taken.
const int routedIds[] = {
    EVT_DEVICE_EVENT,          EVT_PORT_POWER_CONTROL,     EVT_SET_SERVER_CUSTOM_EVENT, EVT_SET_DEVICE_NICKNAME,
    EVT_START_SERVER_ADMIN,    EVT_REMOTE_EXEC_REQUEST,    EVT_SEND_ENCRYPTED_REQUEST,  EVT_SEND_IGNORE_DEVICE,
    EVT_SERVER_BARE_REQUEST,   EVT_SERVER_TEXT_REQUEST,    EVT_SERVER_DEVICE_REQUEST,   EVT_CLAIM_PORT,
    EVT_RELEASE_PORT,          EVT_SERVER_ADDRESS_REQUEST, EVT_AUTOPROBE_OFF,           EVT_AUTOPROBE_ON,
    EVT_GET_AVAILABLE_GADGETS, EVT_SEND_TO_GADGET,         EVT_RENAME_SERVER,           EVT_RENAME_SERVER_BY_HOST_PORT,
    EVT_ADD_REVERSE_CLIENT,    EVT_REMOVE_REVERSE_CLIENT,  EVT_LIST_REVERSE_CLIENTS,    EVT_TOGGLE_TETHERLY,
};

// Most payloads name their connection as connectionId. The plain overload below is chosen over
// this template for SendToGadgetPayload, whose field is myConnectionId.
template <class P>
uint16_t connectionOf(const P& request) {
    return request.connectionId;
}
uint16_t connectionOf(const SendToGadgetPayload& request) { return request.myConnectionId; }

}  // namespace

// Binds at once, so requests are heard from construction on.
ConnectionRequests::ConnectionRequests(wxEvtHandler* bus, Directory& directory) : bus(bus), directory(directory) {
    bind();
}

void ConnectionRequests::bind() {
    // Keeps a repeated bind from adding the same ids to the subscription a second time.
    if (bound) return;
    for (int id : routedIds) subscription.add(bus, id, &ConnectionRequests::route, this);
    bound = true;
}

void ConnectionRequests::unbind() {
    if (!bound) return;
    subscription.reset();
    bound = false;
}

template <class P, class Call>
bool ConnectionRequests::toConnection(wxThreadEvent& event, Call call) {
    P request;
    // A payload that cannot be extracted counts as not taken.
    if (!bus::extract(event, request, "ConnectionRequests::route")) return false;
    // withHandler returns false, without making the call, when no connection with that id has a
    // handler.
    return directory.withHandler(connectionOf(request),
                                 [&](ProtocolHandler& handler) { std::invoke(call, handler, request); });
}

template <class P, class Call>
bool ConnectionRequests::toServer(wxThreadEvent& event, Call call) {
    P request;
    if (!bus::extract(event, request, "ConnectionRequests::route")) return false;
    // Stops at the first handler whose call returns true. The payload is shared by reference
    // across the handlers tried.
    return directory.untilTaken([&](ProtocolHandler& handler) { return std::invoke(call, handler, request); });
}

void ConnectionRequests::route(wxThreadEvent& event) {
    // The device table follows the device announcements too; the server
    // requests and lists end with the connection that took them.
    const bool taken = toConnection(event);
    switch (event.GetId()) {
        case EVT_SERVER_BARE_REQUEST:
        case EVT_SERVER_TEXT_REQUEST:
        case EVT_SERVER_DEVICE_REQUEST:
        case EVT_SERVER_ADDRESS_REQUEST:
        case EVT_AUTOPROBE_OFF:
        case EVT_AUTOPROBE_ON:
        case EVT_GET_AVAILABLE_GADGETS:
        case EVT_SEND_TO_GADGET:
        // A request that no connection took, such as one for an id already removed, passes on to
        // later handlers. A taken one stops here.
        case EVT_LIST_REVERSE_CLIENTS: event.Skip(!taken); break;
        // Every other id always goes on, whether taken or not.
        default: event.Skip();
    }
}

bool ConnectionRequests::toConnection(wxThreadEvent& event) {
    using H = ProtocolHandler;
    using Q = QualifiedAddressPayload;
    using A = AddressConnIdStringPayload;
    switch (event.GetId()) {
        case EVT_DEVICE_EVENT: return toConnection<DeviceEvent>(event, &H::noteDevice);
        case EVT_PORT_POWER_CONTROL: return toConnection<PortPowerControlPayload>(event, &H::portPowerControl);
        case EVT_SET_SERVER_CUSTOM_EVENT: return toConnection<A>(event, &H::setCustomEvent);
        case EVT_SET_DEVICE_NICKNAME: return toConnection<SetDeviceNicknamePayload>(event, &H::setDeviceNickname);
        case EVT_START_SERVER_ADMIN: {
            // This id carries its connection in the extra long, not in a payload.
            const long id = event.GetExtraLong();
            // Zero, negative values and values above 65535 are refused before the narrowing cast,
            // so, for example, 65537 cannot wrap to connection 1.
            return id > 0 && id <= UINT16_MAX &&
                   directory.withHandler(static_cast<uint16_t>(id), [](H& handler) { handler.startServerAdmin(); });
        }
        case EVT_REMOTE_EXEC_REQUEST: return toConnection<EncryptedRequest>(event, &H::remoteExec);
        case EVT_SEND_ENCRYPTED_REQUEST: return toConnection<EncryptedRequest>(event, &H::sendEncrypted);
        case EVT_SEND_IGNORE_DEVICE: return toConnection<IgnoreDevicePayload>(event, &H::ignoreDevice);
        case EVT_SERVER_BARE_REQUEST: return toConnection<A>(event, &H::sendBareRequest);
        case EVT_SERVER_TEXT_REQUEST: return toConnection<A>(event, &H::sendTextRequest);
        case EVT_SERVER_DEVICE_REQUEST: return toConnection<A>(event, &H::sendDeviceRequest);
        case EVT_CLAIM_PORT: return toConnection<Q>(event, &H::claimPort);
        case EVT_RELEASE_PORT: return toConnection<Q>(event, &H::releasePort);
        case EVT_SERVER_ADDRESS_REQUEST: return toConnection<Q>(event, &H::sendAddressRequest);
        case EVT_AUTOPROBE_OFF: return toConnection<Q>(event, &H::autoprobeOff);
        case EVT_AUTOPROBE_ON: return toConnection<Q>(event, &H::autoprobeOn);
        case EVT_GET_AVAILABLE_GADGETS: return toConnection<Q>(event, &H::listGadgets);
        case EVT_SEND_TO_GADGET: return toConnection<SendToGadgetPayload>(event, &H::sendToGadget);
        case EVT_RENAME_SERVER: return toServer<RenameServerPayload>(event, &H::renameServer);
        case EVT_RENAME_SERVER_BY_HOST_PORT:
            return toServer<RenameServerByHostnamePortEvent>(event, &H::renameServerByHostPort);
        case EVT_ADD_REVERSE_CLIENT:
            // Both reverse-client ids share ReversePayload. These lambdas fix reverseClient's
            // flag: true to add, false to remove.
            return toServer<ReversePayload>(event,
                                            [](H& h, const ReversePayload& r) { return h.reverseClient(r, true); });
        case EVT_REMOVE_REVERSE_CLIENT:
            return toServer<ReversePayload>(event,
                                            [](H& h, const ReversePayload& r) { return h.reverseClient(r, false); });
        case EVT_LIST_REVERSE_CLIENTS: return toServer<StringPayload>(event, &H::listReverseClients);
        case EVT_TOGGLE_TETHERLY: return toServer<ToggleTetherlyPayload>(event, &H::toggleTetherly);
        // Reached only by an id bound in the table but missing here.
        default: return false;
    }
}

bool ConnectionRequests::useDevice(uint16_t connectionId, uint32_t address) {
    return directory.withHandler(connectionId, [&](ProtocolHandler& handler) { handler.useDevice(address); });
}

bool ConnectionRequests::useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) {
    return directory.withHandler(connectionId,
                                 [&](ProtocolHandler& handler) { handler.useDeviceWithPassword(address, password); });
}

bool ConnectionRequests::stopUsingDevice(uint16_t connectionId, uint32_t address) {
    return directory.withHandler(connectionId, [&](ProtocolHandler& handler) { handler.stopUsingDevice(address); });
}

bool ConnectionRequests::attachLent(DeviceAnswerEvent& lent) {
    // The result is the handler's own answer. It is false both when the connection is gone and
    // when attachLent returns false.
    bool ordered = false;
    directory.withHandler(lent.connectionId, [&](ProtocolHandler& handler) { ordered = handler.attachLent(lent); });
    return ordered;
}

bool ConnectionRequests::detachDevice(uint16_t connectionId, uint32_t address) {
    return directory.withHandler(connectionId, [&](ProtocolHandler& handler) { handler.detachDevice(address); });
}

bool ConnectionRequests::listReverseClients(const wxString& serverSerial) {
    // Takes the same path as an EVT_LIST_REVERSE_CLIENTS request, but with the payload built from
    // the serial given.
    StringPayload serial;
    serial.string = serverSerial;
    return directory.untilTaken([&](ProtocolHandler& handler) { return handler.listReverseClients(serial); });
}
