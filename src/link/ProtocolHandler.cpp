#include "link/ProtocolHandler.h"

#include <wx/log.h>

#include <mbedtls/md5.h>

#include "base/EventBus.h"
#include "link/DeviceInfo.h"
#include "wire/ControlTransfer.h"
#include "wire/DeviceUse.h"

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
    : clientDriverRef(clientDriverRef), connection(connection), bus(bus) {
    rxHandlers[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindAck;
    rxHandlers[MSG_CONTROL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    rxHandlers[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_DRV_REPLY_21, MSG_DRV_REPLY_23, MSG_CLEAR_HALT_ACK,
                         MSG_DRV_REPLY_29, MSG_UNLINK_ACK, MSG_DRV_REPLY_32, MSG_DRV_REPLY_34, MSG_ISO_TRANSFER_ACK,
                         MSG_DRV_REPLY_71, MSG_DRV_REPLY_73})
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

void ProtocolHandler::start() { thread.start([this](WorkerThread&) { threadRoutine(); }); }

void ProtocolHandler::unblock() {
    rxQueue.open();
    events->open();
}

void ProtocolHandler::stop() {
    if (!thread.running()) return;
    // The messages still queued are handled before the end; their events
    // must not wait for a main thread that may be the one stopping us.
    unblock();
    rxQueue.push(nullptr);
    thread.join();
}

void ProtocolHandler::threadRoutine() {
    for (;;) {
        MessageBuffer m = rxQueue.pop();
        if (!m) return;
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
    device.connectionUUID = server.uuid;
    postEvent(EVT_DEVICE_EVENT, device);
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

int rewriteUaspInterfaces(uint8_t* data, uint32_t length) {
    int rewritten = 0;
    for (uint32_t at = 0; at + 1 < length;) {
        const uint8_t descriptorLength = data[at];
        if (descriptorLength == 0) break;
        if (data[at + 1] == 4) {  // interface descriptor
            if (at + 8 > length) break;
            if (data[at + 5] == 8 && data[at + 7] == 0x62) {  // mass storage over UAS
                data[at + 7] = 0x50;                          // bulk-only instead
                ++rewritten;
            }
        }
        at += descriptorLength;
    }
    return rewritten;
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

// Message-box style: an OK button with the error icon.
constexpr int32_t errorOkStyle = 0x204;

}  // namespace

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event) {
    event.Skip();  // every connection's handler sees it
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "handlePerformUseDevice")) return;
    if (request.connectionId != connection.connectionId) return;
    send(wire::buildUseDevice(request.address));
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event) {
    event.Skip();  // every connection's handler sees it
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "handlePerformStopUsingDevice")) return;
    if (request.connectionId != connection.connectionId) return;
    if (DriverQueue* queue = driver()) queue->noOpHook(request.address, request.connectionId);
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
    send(wire::buildUseDeviceWithPassword(request.address, digest, prefix));
}

void ProtocolHandler::handleBindAck(MessageBuffer m) {
    const wire::DeviceUseAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return;  // no status to read
    const uint32_t address = ack.address();
    const int32_t status = ack.status();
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
    if (ack.status() < 0) {
        MessageBoxEvent box;
        box.text = "There was an error unsharing this device";
        box.style = errorOkStyle;
        postEvent(EVT_SHOW_COALESCABLE_MESSAGE, box);
        return;
    }
    UnbindAckEvent result;
    result.address = ack.address();
    result.connectionId = connection.connectionId;
    result.result = ack.status();
    postEvent(EVT_UNBIND_ACK, result);
    forwardToDriver(std::move(m));
}

// ---- handled with server requests and notices ----

void ProtocolHandler::dropMessage(MessageBuffer) {}
void ProtocolHandler::passOn(wxThreadEvent& event) { event.Skip(); }

void ProtocolHandler::handleServerMessage(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleServerConfigChanged(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleServerAlert(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handlePortPowerControlAck(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleStartServerAdminAck(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleRemoteExecResponse(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleListReverseClientsAck(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleRequestUseDevice(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleIsoTransferAckPacked(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleReply79(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleDeviceTime82(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleDeviceTime86(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleAvailableGadgets(MessageBuffer m) { dropMessage(std::move(m)); }
void ProtocolHandler::handleSendToGadget(MessageBuffer m) { dropMessage(std::move(m)); }

void ProtocolHandler::handleRenameServer(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleRenameServerByHostnamePort(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleAddressStringRequest(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handlePortPowerControl(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleStartServerAdmin(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleAddReverseClient(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleStringRequest80(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleListReverseClients(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleRequest78(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleDeviceRequest81(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleToggleTetherly(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleDeviceRequest83(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleDeviceRequest84(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleDeviceRequest85(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleRequest87(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleRequest88(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::handleListGadgets(wxThreadEvent& e) { passOn(e); }
void ProtocolHandler::sendToGadget(wxThreadEvent& e) { passOn(e); }
