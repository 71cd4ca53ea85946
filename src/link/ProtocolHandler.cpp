#include "link/ProtocolHandler.h"

#include <wx/log.h>

#include <mbedtls/md5.h>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/DeviceInfo.h"
#include "resources/Catalogue.h"
#include "wire/ControlTransfer.h"
#include "wire/DeviceUse.h"
#include "wire/ServerNotices.h"
#include "wire/ServerRequests.h"
#include "wire/UsbDescriptors.h"

namespace {

using EventHandler = void (ProtocolHandler::*)(wxThreadEvent&);
struct EventBinding {
    int id;
    EventHandler handler;
};

// Bound in this order; every connection's handler binds the same ids.
const EventBinding eventBindings[] = {
    {EVT_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
    {EVT_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
    {EVT_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
    {EVT_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostnamePort},
    {EVT_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
    {EVT_SET_SERVER_CUSTOM_EVENT, &ProtocolHandler::handleAddressStringRequest},
    {EVT_PORT_POWER_CONTROL, &ProtocolHandler::handlePortPowerControl},
    {EVT_START_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdmin},
    {EVT_REMOTE_EXEC_REQUEST, &ProtocolHandler::handleRemoteExecRequest},
    {EVT_SEND_ENCRYPTED_REQUEST, &ProtocolHandler::handleEncryptedRequest},
    {EVT_SEND_IGNORE_DEVICE, &ProtocolHandler::handleIgnoreDevice},
    {EVT_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
    {EVT_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
    {EVT_SERVER_REQUEST_80, &ProtocolHandler::handleStringRequest80},
    {EVT_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
    {EVT_SERVER_REQUEST_78, &ProtocolHandler::handleRequest78},
    {EVT_SERVER_REQUEST_81, &ProtocolHandler::handleDeviceRequest81},
    {EVT_USE_DEVICE_WITH_PASSWORD, &ProtocolHandler::handleUseDeviceWithPassword},
    {EVT_TOGGLE_TETHERLY, &ProtocolHandler::handleToggleTetherly},
    {EVT_DEVICE_EVENT, &ProtocolHandler::handleDeviceEvent},
    {EVT_CLAIM_PORT, &ProtocolHandler::handleDeviceRequest83},
    {EVT_RELEASE_PORT, &ProtocolHandler::handleDeviceRequest84},
    {EVT_SERVER_REQUEST_85, &ProtocolHandler::handleDeviceRequest85},
    {EVT_AUTOPROBE_OFF, &ProtocolHandler::handleRequest87},
    {EVT_AUTOPROBE_ON, &ProtocolHandler::handleRequest88},
    {EVT_GET_AVAILABLE_GADGETS, &ProtocolHandler::handleListGadgets},
    {EVT_SEND_TO_GADGET, &ProtocolHandler::sendToGadget},
};

}  // namespace

ProtocolHandler::ProtocolHandler(Connection& connection, wxEvtHandler* bus, ClientDriverRef clientDriverRef)
    : rxQueue(Connection::MessageQueue::Limits{Connection::receiveQueueItems, Connection::receiveQueueBytes},
              connection.receiveAccount(), Connection::MessageQueue::Sharing::counts),
      events(std::make_shared<bus::EventBudget>(Connection::eventsInFlight, Connection::eventBytesInFlight,
                                                connection.receiveAccount())),
      clientDriverRef(clientDriverRef),
      connection(connection),
      bus(bus) {
    rxHandlers[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindAck;
    rxHandlers[MSG_CONTROL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    rxHandlers[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
    for (uint8_t type :
         {MSG_BULK_INT_TRANSFER_ACK, MSG_DRV_REPLY_21, MSG_DRV_REPLY_23, MSG_CLEAR_HALT_ACK, MSG_DRV_REPLY_29,
          MSG_UNLINK_ACK, MSG_DRV_REPLY_32, MSG_DRV_REPLY_34, MSG_ISO_TRANSFER_ACK, MSG_DRV_REPLY_71, MSG_DRV_REPLY_73})
        rxHandlers[type] = &ProtocolHandler::forwardToDriver;
    rxHandlers[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    rxHandlers[MSG_BIND_ACK] = &ProtocolHandler::handleBindAck;
    rxHandlers[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
    rxHandlers[MSG_SERVER_ALERT] = &ProtocolHandler::handleServerAlert;
    rxHandlers[MSG_PORT_POWER_CONTROL_ACK] = &ProtocolHandler::handlePortPowerControlAck;
    rxHandlers[MSG_START_SERVER_ADMIN_ACK] = &ProtocolHandler::handleStartServerAdminAck;
    rxHandlers[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    rxHandlers[MSG_CALLBACK] = &ProtocolHandler::handleCallback;
    rxHandlers[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    rxHandlers[MSG_REQUEST_USE_DEVICE] = &ProtocolHandler::handleRequestUseDevice;
    rxHandlers[MSG_ISO_TRANSFER_ACK_PACKED] = &ProtocolHandler::handleIsoTransferAckPacked;
    rxHandlers[MSG_REPLY_79] = &ProtocolHandler::handleReply79;
    rxHandlers[MSG_DEVICE_TIME_82] = &ProtocolHandler::handleDeviceTime82;
    rxHandlers[MSG_DEVICE_TIME_86] = &ProtocolHandler::handleDeviceTime86;
    rxHandlers[MSG_AVAILABLE_GADGETS] = &ProtocolHandler::handleAvailableGadgets;
    rxHandlers[MSG_SEND_TO_GADGET] = &ProtocolHandler::handleSendToGadget;
}

ProtocolHandler::~ProtocolHandler() {
    unbindEvents();
    stop();
}

void ProtocolHandler::bindEvents() {
    if (bound) return;
    for (const EventBinding& b : eventBindings) bus->Bind(wxEVT_THREAD, b.handler, this, b.id);
    bound = true;
}

void ProtocolHandler::unbindEvents() {
    if (!bound) return;
    for (const EventBinding& b : eventBindings) bus->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    bound = false;
}

bool ProtocolHandler::start() {
    return thread.start([this](WorkerThread&) { threadRoutine(); });
}

void ProtocolHandler::discard() {
    events->drop();
    rxQueue.clear();
}

void ProtocolHandler::unblock() {
    rxQueue.open();
    events->open();
}

void ProtocolHandler::stop() {
    if (!thread.running()) return;
    // Nothing must wait for a main thread that may be the one stopping us.
    discard();
    unblock();
    rxQueue.push(nullptr);
    thread.join();
}

void ProtocolHandler::threadRoutine() {
    for (;;) {
        MessageBuffer m = rxQueue.pop();
        if (!m) return;
        if (events->dropped()) continue;  // closing: nobody needs them
        const RxHandler handler = rxHandlers[msgType(m.get())];
        if (handler) (this->*handler)(std::move(m));
    }
}

DriverQueue* ProtocolHandler::driver() const { return clientDriverRef ? clientDriverRef->load() : nullptr; }

void ProtocolHandler::forwardToDriver(MessageBuffer m) {
    if (DriverQueue* queue = driver()) queue->pushServerMessage(std::move(m), connection.connectionId);
}

void ProtocolHandler::send(MessageBuffer m) {
    if (m) connection.queueMessage(std::move(m));
}

void ProtocolHandler::handleDeviceInfo(MessageBuffer m) {
    DeviceEvent device;
    if (!readDeviceInfo(m.get(), device)) {
        wxLogError("Connection %d: device record of %u bytes is shorter than its %u-byte layout, dropped",
                   connection.connectionId, msgPayloadLength(m.get()), deviceInfoBasePayload);
        return;
    }
    const ServerInfo server = connection.serverInfo();
    device.connectionId = connection.connectionId;
    device.serverSerial = server.serverSerial;
    device.serverName = server.serverName;
    device.serverInterfaceName = server.interfaceName;
    device.connectionUuid = server.uuid;
    size_t held = 0;
    for (const wxString* text :
         {&device.vendor, &device.product, &device.serverSerial, &device.serverName, &device.serverInterfaceName,
          &device.deviceSerial, &device.boundClientHostname, &device.nickname, &device.clientId, &device.boundTime})
        held += bus::textBytes(*text);
    postEvent(EVT_DEVICE_EVENT, device, held);
}

// This client registers no completions: every context it could name is zero.
void ProtocolHandler::handleCallback(MessageBuffer) {}

void ProtocolHandler::handleCtrlTransferAck(MessageBuffer m) {
    const wire::ControlTransferAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return forwardToDriver(std::move(m));
    // GET_DESCRIPTOR of a configuration descriptor
    const bool configDescriptor =
        ack.setupRequestType() == 0x80 && ack.setupRequest() == 6 && (ack.setupValue() >> 8) == 2;
    if (ack.status() < 0 || !configDescriptor || !isMassStorage(ack.address()) || connection.serverInfo().uaspSupported)
        return forwardToDriver(std::move(m));
    // Never walk past the bytes the message actually holds.
    const int rewritten = rewriteUaspInterfaces(ack.data(), ack.dataLength());
    for (int i = 0; i < rewritten; ++i)
        wxLogMessage("Skipping UASP for device %u because server doesnt support it", ack.address());
    forwardToDriver(std::move(m));
}

bool ProtocolHandler::isMassStorage(uint32_t address) {
    MutexLock lock(massStorageLock);
    return massStorageDevices.count(address) != 0;
}

void ProtocolHandler::handleDeviceEvent(wxThreadEvent& event) {
    event.Skip();  // the application and the command interpreter see it too
    DeviceEvent device;
    if (!bus::extract(event, device, "handleDeviceEvent")) return;
    if (device.connectionId != connection.connectionId) return;
    if (device.state == 0) {
        // A device that is gone answers nothing more: its requests are given up.
        MutexLock lock(useLock);
        usesAsked.erase(device.address);
        stopsAsked.erase(device.address);
        // Nor is it still lent: a device that comes back at the address is
        // lent anew only when asked.
        lent.erase(device.address);
    }
    if (device.numConfigurations != 1 || device.firstInterfaceClass != 8) return;
    MutexLock lock(massStorageLock);
    if (device.state != 0)
        massStorageDevices.insert(device.address);
    else
        massStorageDevices.erase(device.address);
}

// ---- device use ----

namespace {

// Server status of a bind answer to the result the application sees;
// "queued" (-6) is announced as an event of its own.
int32_t bindResult(int32_t status) {
    switch (status) {
        case 1: return 0;   // bound
        case -1: return 1;  // error
        case -7: return 6;  // password required
        case -8: return 7;  // wrong password
        case -9: return 8;  // already in use
        default: return 4;  // not authorised
    }
}
constexpr int32_t bindQueued = -6;

}  // namespace

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event) {
    event.Skip();  // every connection's handler sees it
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "handlePerformUseDevice")) return;
    if (request.connectionId != connection.connectionId) return;
    if (noteUseAsked(request.address)) send(wire::buildUseDevice(request.address));
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event) {
    event.Skip();  // every connection's handler sees it
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "handlePerformStopUsingDevice")) return;
    if (request.connectionId != connection.connectionId) return;
    if (DriverQueue* queue = driver()) queue->noOpHook(request.address, request.connectionId);
    {
        // Beyond the bound the request still goes; only an answer about a
        // device this client holds is taken then.
        MutexLock lock(useLock);
        if (stopsAsked.size() < maxTrackedDevices) stopsAsked.insert(request.address);
    }
    send(wire::buildStopUsingDevice(request.address));
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "handleUseDeviceWithPassword")) return event.Skip();
    if (request.connectionId != connection.connectionId) return event.Skip();
    // "prefix\password"; further backslashes belong to the password.
    const int backslash = request.string.Find('\\');
    const wxString prefix = backslash == wxNOT_FOUND ? wxString() : request.string.Left(backslash);
    const wxString password = backslash == wxNOT_FOUND ? request.string : request.string.Mid(backslash + 1);
    const wxScopedCharBuffer utf8 = password.utf8_str();
    std::array<uint8_t, 16> digest{};
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(utf8.data() ? utf8.data() : ""),
                        utf8.data() ? utf8.length() : 0, digest.data()) != 0)
        return;
    if (noteUseAsked(request.address)) send(wire::buildUseDeviceWithPassword(request.address, digest, prefix));
}

bool ProtocolHandler::noteUseAsked(uint32_t address) {
    {
        MutexLock lock(useLock);
        if (usesAsked.size() < maxTrackedDevices || usesAsked.count(address) != 0) {
            usesAsked.insert(address);
            return true;
        }
    }
    wxLogWarning("Connection %d: %u use requests wait for their answers, the use of device %u is not sent",
                 connection.connectionId, static_cast<unsigned>(maxTrackedDevices), address);
    return false;
}

bool ProtocolHandler::takeBindAnswer(uint32_t address, bool bound) {
    MutexLock lock(useLock);
    if (usesAsked.erase(address) == 0) return false;
    // Asked uses are bounded, and so are the devices they can lend.
    if (bound && lent.size() < maxTrackedDevices) lent.insert(address);
    return true;
}

bool ProtocolHandler::takeUnbindAnswer(uint32_t address, bool released) {
    MutexLock lock(useLock);
    const bool expected = lent.count(address) != 0 || stopsAsked.count(address) != 0;
    if (expected && released) {
        lent.erase(address);
        stopsAsked.erase(address);
    }
    return expected;
}

void ProtocolHandler::handleBindAck(MessageBuffer m) {
    const wire::DeviceUseAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return;  // no status to read
    const uint32_t address = ack.address();
    const int32_t status = ack.status();
    if (!takeBindAnswer(address, status == 1)) {
        bool held;
        {
            MutexLock lock(useLock);
            held = lent.count(address) != 0;
        }
        // Nothing on this machine follows a use nobody asked for; a device
        // lent that way goes straight back, unless this client holds it.
        const bool giveBack = status == 1 && !held;
        wxLogWarning("Connection %d: unasked bind answer (status %d) for device %u ignored%s", connection.connectionId,
                     status, address, giveBack ? ", the device is given back" : "");
        if (giveBack) send(wire::buildStopUsingDevice(address));
        return;
    }
    if (status == bindQueued) {
        QualifiedAddressPayload queued;
        queued.address = address;
        queued.connectionId = connection.connectionId;
        postEvent(EVT_BIND_QUEUED, queued);
        return;
    }
    BindAckEvent result;
    result.address = address;
    result.connectionId = connection.connectionId;
    result.result = bindResult(status);
    postEvent(EVT_BIND_ACK, result);
    // The driver reads the device description that follows the status.
    if (status == 1) forwardToDriver(std::move(m));
}

void ProtocolHandler::handleUnbindAck(MessageBuffer m) {
    const wire::DeviceUseAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return;  // no status to read
    if (!takeUnbindAnswer(ack.address(), ack.status() >= 0)) {
        // Neither asked for nor about a device this client holds: logged
        // once, and nothing is kept per answer.
        if (!unaskedUnbindLogged)
            wxLogWarning(
                "Connection %d: unbind answer for device %u, which this client does not hold, ignored "
                "(further ones are not logged)",
                connection.connectionId, ack.address());
        unaskedUnbindLogged = true;
        return;
    }
    if (ack.status() < 0) {
        MessageBoxEvent box;
        box.text = "There was an error unsharing this device";
        box.style = errorOkStyle;
        postEvent(EVT_SHOW_COALESCABLE_MESSAGE, box, bus::textBytes(box.text));
        return;
    }
    UnbindAckEvent result;
    result.address = ack.address();
    result.connectionId = connection.connectionId;
    result.result = ack.status();
    postEvent(EVT_UNBIND_ACK, result);
    forwardToDriver(std::move(m));
}

// ---- server notices ----

bool ProtocolHandler::holdsFields(const uint8_t* m) const {
    const uint32_t needed = wire::minimumNoticePayload(msgType(m));
    const uint32_t payload = msgPayloadLength(m);
    if (payload >= needed) return true;
    wxLogWarning("Connection %d: message type %u of %u payload bytes is shorter than its %u, dropped",
                 connection.connectionId, msgType(m), payload, needed);
    return false;
}

void ProtocolHandler::postText(int id, const wxString& text) {
    const size_t bytes = sizeof(wxThreadEvent) + bus::textBytes(text);
    events->take(bytes);
    auto* ev = new bus::detail::BudgetedEvent(id, events, bytes);
    ev->SetString(text);
    bus::queue(ev);
}

void ProtocolHandler::handleServerMessage(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    // A server may send a catalogue key: it is shown in the user's language.
    const wxString text = translate(wire::noticeText(view, wire::serverMessage::textOffset, true));
    Transport& transport = connection.getTransport();
    MessageBoxEvent box;
    box.text = wxString::Format("%s (%s:%d)", text, transport.host, transport.port);
    box.style = infoOkStyle;
    postEvent(EVT_SHOW_COALESCABLE_MESSAGE, box, bus::textBytes(box.text));
}

void ProtocolHandler::handleServerConfigChanged(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    namespace f = wire::serverConfig;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    ServerConfigChangedEvent changed;
    changed.connectionId = connection.connectionId;
    changed.serverName = view.get(f::serverName);
    changed.serverSerial = wire::localeFixedText(view.data() + f::serverSerial.offset, f::serverSerial.width);
    changed.serverMajor = view.get(f::serverMajor);
    changed.serverMinor = view.get(f::serverMinor);
    changed.serverRevision = view.get(f::serverRevision);
    changed.remoteAdmin = view.get(f::remoteAdmin) != 0;
    if (view.holdsPayload(f::withTetherly)) {
        changed.tetherlyAvailable = view.get(f::tetherlyAvailable) != 0;
        changed.tetherlyEnabled = view.get(f::tetherlyEnabled) != 0;
        changed.tetherlyId = view.get(f::tetherlyId);
    }
    if (view.holdsPayload(f::withPin)) {
        changed.tetherlyPin = view.get(f::tetherlyPin);
        changed.tetherlyAuthorized = view.get(f::tetherlyAuthorized);
    }
    postEvent(EVT_SERVER_CONFIG_CHANGED, changed,
              bus::textBytes(changed.serverName) + bus::textBytes(changed.serverSerial));
}

void ProtocolHandler::handleServerAlert(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    MessageBoxEvent box;
    box.text = wire::noticeText(view, wire::serverAlert::textOffset, true);
    box.style = infoOkStyle;
    postEvent(EVT_SHOW_MESSAGE, box, bus::textBytes(box.text));
}

void ProtocolHandler::handlePortPowerControlAck(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    PortPowerControlAckPayload ack;
    ack.address = view.address();
    ack.connectionId = connection.connectionId;
    ack.error = view.get(wire::statusNotice::value);
    postEvent(EVT_PORT_POWER_CONTROL_ACK, ack);
}

void ProtocolHandler::handleStartServerAdminAck(MessageBuffer m) {
    StartServerAdminPayload started;
    started.setData(m.get() + wire::headerSize, msgPayloadLength(m.get()));
    started.connectionId = connection.connectionId;
    started.serverName = connection.serverInfo().serverName;
    postEvent(EVT_SERVER_ADMIN_STARTED, started, started.length() + bus::textBytes(started.serverName));
}

void ProtocolHandler::handleRemoteExecResponse(MessageBuffer m) {
    RemoteExecResponse response;
    response.setData(m.get() + wire::headerSize, msgPayloadLength(m.get()));
    postEvent(EVT_REMOTE_EXEC_RESPONSE, response, response.length());
}

void ProtocolHandler::handleListReverseClientsAck(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    ListReverseClientsAckPayload ack;
    ack.serverSerial = connection.serverInfo().serverSerial;
    ack.list = wire::noticeText(view, wire::serverMessage::textOffset, false, wire::maxListTextBytes);
    postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack, bus::textBytes(ack.list) + bus::textBytes(ack.serverSerial));
}

void ProtocolHandler::handleRequestUseDevice(MessageBuffer m) {
    QualifiedAddressPayload request;
    request.address = msgAddress(m.get());
    request.connectionId = connection.connectionId;
    // Marked, so that the application decides whether a server may ask.
    const size_t bytes = bus::eventCost<QualifiedAddressPayload>();
    events->take(bytes);
    auto* ev = new bus::detail::BudgetedEvent(EVT_USE_DEVICE, events, bytes);
    ev->SetPayload(request);
    ev->SetExtraLong(serverUseRequestMark);
    bus::queue(ev);
}

void ProtocolHandler::handleSendToGadget(MessageBuffer m) { handleRequestUseDevice(std::move(m)); }

void ProtocolHandler::handleIsoTransferAckPacked(MessageBuffer m) {
    wxString why;
    if (!wire::unpackIsoResult(m.get(), msgLength(m.get()), why)) {
        wxLogWarning("Connection %d: packed isochronous result for device %u %s, dropped", connection.connectionId,
                     msgAddress(m.get()), why);
        return;
    }
    forwardToDriver(std::move(m));
}

void ProtocolHandler::handleReply79(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    postText(EVT_SERVER_REPLY_79, wire::noticeText(view, wire::serverMessage::textOffset));
}

void ProtocolHandler::handleDeviceTime82(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    QualifiedAddressTimePayload reply;
    reply.address = view.address();
    reply.connectionId = connection.connectionId;
    reply.time = static_cast<int64_t>(uint64_t{view.get(wire::deviceTime82::low)} |
                                      (uint64_t{view.get(wire::deviceTime82::high)} << 32));
    postEvent(EVT_SERVER_REPLY_82, reply);
}

void ProtocolHandler::handleDeviceTime86(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    QualifiedAddressTimePayload reply;
    reply.address = view.address();
    reply.connectionId = connection.connectionId;
    reply.time = view.get(wire::statusNotice::value);
    postEvent(EVT_SERVER_REPLY_86, reply);
}

void ProtocolHandler::handleAvailableGadgets(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    namespace f = wire::availableGadgets;
    static_assert(AvailableGadgetsPayload::recordSize == f::recordSize, "the payload keeps whole records");
    const wire::MessageView view(m.get(), msgLength(m.get()));
    const uint32_t count = view.get(f::count);
    const uint64_t recordBytes = uint64_t{count} * f::recordSize;
    if (recordBytes > view.tailLength(f::recordsOffset)) {
        wxLogWarning("Connection %d: %u gadget records do not fit in %u payload bytes, dropped",
                     connection.connectionId, count, view.payloadLength());
        return;
    }
    AvailableGadgetsPayload gadgets;
    gadgets.connectionId = connection.connectionId;
    gadgets.address = view.address();
    gadgets.setRecords(view.data() + f::recordsOffset, count);
    postEvent(EVT_AVAILABLE_GADGETS, gadgets, size_t{gadgets.count()} * f::recordSize);
}

// ---- server requests ----

namespace {

// Server version at least major.minor.revision.
bool versionAtLeast(const ServerInfo& s, uint8_t major, uint8_t minor, uint8_t revision) {
    if (s.serverMajor != major) return s.serverMajor > major;
    if (s.serverMinor != minor) return s.serverMinor > minor;
    return s.serverRevision >= revision;
}

}  // namespace

bool ProtocolHandler::isServer(const wxString& serverSerial) const {
    return connection.serverInfo().serverSerial == serverSerial;
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event) {
    event.Skip();
    PortPowerControlPayload request;
    if (!bus::extract(event, request, "handlePortPowerControl")) return;
    if (request.connectionId != connection.connectionId) return;
    send(wire::buildPortPowerControl(request.address, request.action));
}

void ProtocolHandler::handleAddressStringRequest(wxThreadEvent& event) {
    event.Skip();
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "handleAddressStringRequest")) return;
    if (request.connectionId != connection.connectionId) return;
    send(wire::buildTextRequest(MSG_ADDRESS_STRING_REQUEST, request.string));
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event) {
    event.Skip();  // a server connected twice is renamed through both
    RenameServerPayload request;
    if (!bus::extract(event, request, "handleRenameServer")) return;
    if (!isServer(request.serverSerial)) return;
    send(wire::buildRenameServer(request.serverName));
}

void ProtocolHandler::handleRenameServerByHostnamePort(wxThreadEvent& event) {
    event.Skip();
    RenameServerByHostnamePortEvent request;
    if (!bus::extract(event, request, "handleRenameServerByHostnamePort")) return;
    Transport& transport = connection.getTransport();
    if (request.port != static_cast<uint32_t>(transport.port)) return;
    const wxString hostname = connection.serverInfo().hostname;
    const bool hostMatches = hostname.empty() ? request.host == transport.host
                                              : request.host == hostname || request.host == transport.peerAddressText();
    if (!hostMatches) return;
    send(wire::buildRenameServer(request.newName));
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event) {
    event.Skip();
    SetDeviceNicknamePayload request;
    if (!bus::extract(event, request, "handleSetDeviceNickname")) return;
    if (request.connectionId != connection.connectionId) return;
    send(wire::buildSetDeviceNickname(request.address, request.idVendor, request.idProduct, request.nickname,
                                      request.deviceSerial));
}

void ProtocolHandler::handleStartServerAdmin(wxThreadEvent& event) {
    event.Skip();
    if (event.GetExtraLong() != connection.connectionId) return;
    send(allocMessage(MSG_START_SERVER_ADMIN, 0));
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event) {
    event.Skip();
    EncryptedRequest request;
    if (!bus::extract(event, request, "handleRemoteExecRequest")) return;
    if (request.connectionId != connection.connectionId) return;
    send(wire::buildOpaqueRequest(MSG_REMOTE_EXEC_REQUEST, request.data(), request.length()));
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event) {
    event.Skip();
    EncryptedRequest request;
    if (!bus::extract(event, request, "handleEncryptedRequest")) return;
    if (request.connectionId != connection.connectionId) return;
    send(wire::buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, request.data(), request.length()));
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event) {
    event.Skip();
    IgnoreDevicePayload request;
    if (!bus::extract(event, request, "handleIgnoreDevice")) return;
    if (request.connectionId != connection.connectionId) return;
    const ServerInfo server = connection.serverInfo();
    if (!versionAtLeast(server, 2, 4, 3)) {
        MessageBoxEvent box;
        box.text =
            wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u",
                             server.serverMajor, server.serverMinor, server.serverRevision);
        box.style = errorOkStyle;
        bus::post(EVT_SHOW_COALESCABLE_MESSAGE, box);
        return;
    }
    send(wire::buildIgnoreDevice(request.idVendor, request.idProduct, request.qualifyBySerial, request.deviceSerial));
}

void ProtocolHandler::reverseClientRequest(wxThreadEvent& event, bool add) {
    event.Skip();
    ReversePayload request;
    if (!bus::extract(event, request, add ? "handleAddReverseClient" : "handleRemoveReverseClient")) return;
    if (!isServer(request.serverSerial)) return;
    send(wire::buildReverseClient(add, request.clientHost, request.clientPort));
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event) { reverseClientRequest(event, true); }
void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event) { reverseClientRequest(event, false); }

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event) {
    StringPayload request;
    if (!bus::extract(event, request, "handleListReverseClients") || !isServer(request.string)) return event.Skip();
    send(allocMessage(MSG_LIST_REVERSE_CLIENTS, 0));
}

void ProtocolHandler::handleToggleTetherly(wxThreadEvent& event) {
    event.Skip();
    ToggleTetherlyPayload request;
    if (!bus::extract(event, request, "handleToggleTetherly")) return;
    if (!isServer(request.serverSerial)) return;
    send(wire::buildSetTetherly(request.on));
}

// The numbered requests: `addressed` puts the device's address in the
// header; the text of a request-80 goes in the payload.
void ProtocolHandler::numberedRequest(wxThreadEvent& event, uint8_t type, bool addressed, bool skipAlways,
                                      const char* name) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString text;
    if (type == MSG_REQUEST_78 || type == MSG_STRING_REQUEST_80 || type == MSG_DEVICE_REQUEST_81) {
        AddressConnIdStringPayload request;
        if (!bus::extract(event, request, name)) return event.Skip();
        address = request.address;
        connectionId = request.connectionId;
        text = request.string;
    } else {
        QualifiedAddressPayload request;
        if (!bus::extract(event, request, name)) return event.Skip();
        address = request.address;
        connectionId = request.connectionId;
    }
    if (connectionId != connection.connectionId) return event.Skip();
    if (skipAlways) event.Skip();
    if (type == MSG_STRING_REQUEST_80) return send(wire::buildTextRequest(type, text));
    send(allocMessage(type, 0, addressed ? address : 0));
}

void ProtocolHandler::handleRequest78(wxThreadEvent& e) {
    numberedRequest(e, MSG_REQUEST_78, false, false, "handleRequest78");
}
void ProtocolHandler::handleStringRequest80(wxThreadEvent& e) {
    numberedRequest(e, MSG_STRING_REQUEST_80, false, false, "handleStringRequest80");
}
void ProtocolHandler::handleDeviceRequest81(wxThreadEvent& e) {
    numberedRequest(e, MSG_DEVICE_REQUEST_81, true, false, "handleDeviceRequest81");
}
void ProtocolHandler::handleDeviceRequest83(wxThreadEvent& e) {
    numberedRequest(e, MSG_DEVICE_REQUEST_83, true, true, "handleDeviceRequest83");
}
void ProtocolHandler::handleDeviceRequest84(wxThreadEvent& e) {
    numberedRequest(e, MSG_DEVICE_REQUEST_84, true, true, "handleDeviceRequest84");
}
void ProtocolHandler::handleDeviceRequest85(wxThreadEvent& e) {
    numberedRequest(e, MSG_DEVICE_REQUEST_85, true, false, "handleDeviceRequest85");
}
void ProtocolHandler::handleRequest87(wxThreadEvent& e) {
    numberedRequest(e, MSG_REQUEST_87, false, false, "handleRequest87");
}
void ProtocolHandler::handleRequest88(wxThreadEvent& e) {
    numberedRequest(e, MSG_REQUEST_88, false, false, "handleRequest88");
}

void ProtocolHandler::handleListGadgets(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "handleListGadgets")) return event.Skip();
    if (request.connectionId != connection.connectionId) return event.Skip();
    // Servers up to 4.8.0 know no gadgets: nothing is asked, nothing shown.
    if (!versionAtLeast(connection.serverInfo(), 4, 8, 1)) return;
    send(allocMessage(MSG_LIST_GADGETS, 0, request.address));
}

void ProtocolHandler::sendToGadget(wxThreadEvent& event) {
    SendToGadgetPayload request;
    if (!bus::extract(event, request, "sendToGadget")) return event.Skip();
    if (request.myConnectionId != connection.connectionId) return event.Skip();
    send(wire::buildSendToGadget(request.address, request.targetConnectionId));
}
