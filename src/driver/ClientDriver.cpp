/*
 * Sits between the local driver and remote servers. The constructor fills a table of handlers
 * indexed by message type, and handleDriverRxMsg dispatches each message through it. Most types go
 * to the server on their connection unchanged, some have their type rewritten by the server's
 * version, and one control request is answered locally through the transmit queue. A table maps
 * (remote address, connection) pairs to local address slots and is cleared per connection when it
 * closes. Kernel device-added events are answered by looking up the device on the port and posting
 * a bound event. Shutdown unbinds, stops, then passes shutdown on to the connection manager.
 */
#include "driver/ClientDriver.h"

#include <wx/log.h>

#include <cstring>

#include "base/Product.h"
#include "events/DriverPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"

namespace {

using EventHandler = void (ClientDriver::*)(wxThreadEvent&);
// Pairs a bus event id with the member function that handles it.
struct EventBinding {
    int id;
    EventHandler handler;
};

// Bound in this order on the application object.
const EventBinding driverBindings[] = {
    {EVT_STOP_DRIVER, &ClientDriver::handleDriverShutdown},
    {EVT_CONNECTION_STATE, &ClientDriver::handleConnectionEvent},
    {EVT_SET_DRIVER_DEBUG_LEVEL, &ClientDriver::setDebugLevel},
    {EVT_OS_SERIAL_PORT_ADDED, &ClientDriver::handleOsTtyDeviceAdded},
    {EVT_OS_VIDEO_DEVICE_ADDED, &ClientDriver::handleOsVideoDeviceAdded},
    {EVT_OS_DEVICE_ADDED_114, &ClientDriver::handleOsDeviceAdded114},
    {EVT_OS_DEVICE_ADDED_117, &ClientDriver::handleOsDeviceAdded117},
    {EVT_OS_DEVICE_ADDED_128, &ClientDriver::handleOsDeviceAdded128},
    {EVT_OS_SOUND_CAPTURE_ADDED, &ClientDriver::handleOsSoundDeviceAdded},
};

// The control request's setup packet (bytes 41 to 48) and the reply's layout.
constexpr size_t controlSetupOffset = 41;
// The fixed payload length of a control request and of its locally built reply; shorter requests
// are always forwarded.
constexpr uint32_t controlRequestFixedPayload = 16;
// SET_FEATURE(FUNCTION_SUSPEND) to an interface with the suspend option set:
// the server must not suspend a function the local stack still drives.
constexpr uint8_t functionSuspendSetup[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

}  // namespace

// Types not set here keep a null entry, which handleDriverRxMsg treats as having no handler.
ClientDriver::ClientDriver(DriverHost& host, wxEvtHandler* bus) : host(host), bus(bus) {
    handlers[MSG_DRIVER_LOGIN_ACK] = &ClientDriver::handleHubLoginAck;
    handlers[MSG_CONTROL_TRANSFER] = &ClientDriver::handleControlTransferMsg;
    // These twelve types go to the server unchanged.
    for (uint8_t type : {MSG_BULK_INT_TRANSFER, MSG_DRV_REQUEST_20, MSG_DRV_REQUEST_22, MSG_CLEAR_HALT,
                         MSG_DRV_REQUEST_28, MSG_UNLINK_REQUEST, MSG_DRV_REQUEST_33, MSG_STOP_USING_DEVICE,
                         MSG_DRV_REQUEST_59, MSG_DRV_REQUEST_70, MSG_DRV_REQUEST_72, MSG_DRV_REQUEST_74})
        handlers[type] = &ClientDriver::forwardHandler;
    handlers[MSG_ISO_TRANSFER] = &ClientDriver::handleIsoTransferMsg;
    handlers[MSG_DRV_REQUEST_50] = &ClientDriver::handleDrvRequest50Msg;
    handlers[MSG_DRV_REQUEST_51] = &ClientDriver::handleDrvRequest51Msg;
}

ClientDriver::~ClientDriver() { unbindEvents(); }

// The early return makes repeated calls do nothing, so no handler is bound twice.
void ClientDriver::bindEvents() {
    if (!subscription.empty()) return;
    for (const EventBinding& b : driverBindings) subscription.add(bus, b.id, b.handler, this);
}

void ClientDriver::unbindEvents() { subscription.reset(); }

// ---- routing ----

bool ClientDriver::handleDriverRxMsg(MessageBuffer message, uint16_t connectionId) {
    const uint8_t type = msgType(message.get());
    // A type past the end of the table and a null entry both end in the warning and false.
    const RxHandler handler = type < handlers.size() ? handlers[type] : nullptr;
    if (!handler) {
        wxLogWarning("ClientDriver no handler function for msg %d", type);
        return false;
    }
    if (host.traceDriverMessages()) wxLogMessage("d->u:%02d %02d", type, msgAddress(message.get()));
    return (this->*handler)(std::move(message), connectionId);
}

bool ClientDriver::forwardToServer(MessageBuffer message, uint16_t connectionId) {
    // A connection that is gone takes nothing; the message is freed there.
    return host.sendToServer(connectionId, std::move(message));
}

bool ClientDriver::handleHubLoginAck(MessageBuffer message, uint16_t) {
    // The version byte at offset 34 is read only when the message reaches that far; otherwise
    // driverVersion keeps its previous value.
    if (msgLength(message.get()) > 34) driverVersion = message.get()[34];
    wxLogInfo("Connected to the %s Driver (Version %d)", product::title, driverVersion);
    return true;
}

// Only a request whose payload is at least 16 bytes and whose 8 setup bytes match exactly is
// answered here; every other request is forwarded.
bool ClientDriver::handleControlTransferMsg(MessageBuffer message, uint16_t connectionId) {
    const uint8_t* request = message.get();
    const uint32_t payloadLength = msgPayloadLength(request);
    if (payloadLength < controlRequestFixedPayload ||
        std::memcmp(request + controlSetupOffset, functionSuspendSetup, sizeof functionSuspendSetup) != 0)
        return forwardToServer(std::move(message), connectionId);
    // Answered here, as if the server had: setup echoed, status 0, no data.
    MessageBuffer reply = allocMessage(MSG_CONTROL_TRANSFER_ACK, controlRequestFixedPayload);
    // If the reply cannot be allocated, the request is neither answered nor forwarded.
    if (!reply) return false;
    uint8_t* out = reply.get();
    // Copies the header bytes from the request id up to the payload length field, so the reply
    // pairs with its request.
    std::memcpy(out + wire::requestIdOffset, request + wire::requestIdOffset,
                wire::payloadLengthOffset - wire::requestIdOffset);
    std::memcpy(out + wire::headerSize, request + controlSetupOffset, sizeof functionSuspendSetup);
    driverTxPush(std::move(reply), connectionId);
    return true;
}

template <class Test>
bool ClientDriver::forwardForVersion(MessageBuffer message, uint16_t connectionId, Test test, uint8_t newType) {
    uint8_t major = 0, minor = 0, revision = 0;
    // If the connection has no known server version, the message is dropped and false is returned.
    if (!host.serverVersion(connectionId, major, minor, revision)) return false;
    if (test(major, minor, revision)) message.get()[wire::typeOffset] = newType;
    return forwardToServer(std::move(message), connectionId);
}

bool ClientDriver::handleIsoTransferMsg(MessageBuffer message, uint16_t connectionId) {
    // Newer than 3.7 takes the V2 type: 3.8 and 4.0 are rewritten, while 3.7.9 is not.
    return forwardForVersion(
        std::move(message), connectionId,
        [](uint8_t major, uint8_t minor, uint8_t) { return major > 3 || (major == 3 && minor > 7); },
        MSG_ISO_TRANSFER_V2);
}

// Old servers know these requests under their earlier numbers. Each part of
// the version is compared by itself.
bool ClientDriver::handleDrvRequest50Msg(MessageBuffer message, uint16_t connectionId) {
    // For example, 1.8.1 and 0.5.0 are rewritten to MSG_CLEAR_HALT, but 1.8.2 and 0.9.0 are not.
    return forwardForVersion(
        std::move(message), connectionId,
        [](uint8_t major, uint8_t minor, uint8_t revision) { return major <= 1 && minor <= 8 && revision <= 1; },
        MSG_CLEAR_HALT);
}

// For example, 1.8.7 is rewritten, but 1.7.9 is not because its revision 9 is above 7.
bool ClientDriver::handleDrvRequest51Msg(MessageBuffer message, uint16_t connectionId) {
    return forwardForVersion(
        std::move(message), connectionId,
        [](uint8_t major, uint8_t minor, uint8_t revision) { return major <= 1 && minor <= 8 && revision <= 7; },
        MSG_DRV_REQUEST_22);
}

// ---- transmit queue ----

void ClientDriver::driverTxPush(MessageBuffer message, uint16_t connectionId, DriverBacklog::Place place) {
    DriverTxItem item{std::move(message), connectionId, std::nullopt, 0};
    item.place = std::move(place);
    txQueue.push(std::move(item));
}

DriverTxItem ClientDriver::driverTxBlockingTake() {
    DriverTxItem item = txQueue.pop();
    // Items with no message are returned untraced.
    if (item.message && host.traceDriverMessages())
        wxLogMessage("u->d:%02d %02d", msgType(item.message.get()), msgAddress(item.message.get()));
    return item;
}

// ---- local device addresses ----

uint8_t ClientDriver::compressAddress(uint32_t remoteAddress, uint32_t connectionId) {
    MutexLock lock(addressTableLock);
    unsigned firstFree = 0;
    for (unsigned slot = firstLocalAddress; slot <= lastLocalAddress; ++slot) {
        const AddressSlot& s = addressTable[slot];
        // A slot matches only if both values are equal and not both zero, so a free all-zero slot
        // is never returned as a match. The first free slot seen is remembered for a new pair.
        if (s.remoteAddress == remoteAddress && s.connectionId == connectionId && (s.remoteAddress || s.connectionId))
            return static_cast<uint8_t>(slot);
        if (!firstFree && s.remoteAddress == 0 && s.connectionId == 0) firstFree = slot;
    }
    // Slot 0 serves both as "no free slot found" and as the error return.
    if (!firstFree) {
        wxLogError("Internal error, out of addresses!");
        return 0;
    }
    addressTable[firstFree] = AddressSlot{remoteAddress, connectionId};
    return static_cast<uint8_t>(firstFree);
}

// Frees every slot of the connection so it can be reused by compressAddress.
void ClientDriver::forgetConnectionAddresses(uint16_t connectionId) {
    MutexLock lock(addressTableLock);
    for (unsigned slot = firstLocalAddress; slot <= lastLocalAddress; ++slot)
        if (addressTable[slot].connectionId == connectionId) addressTable[slot] = AddressSlot{};
}

void ClientDriver::handleConnectionEvent(wxThreadEvent& event) {
    event.Skip();  // the application and the connection manager see it too
    ConnectionEvent record;
    if (!bus::extract(event, record, "handleConnectionEvent")) return;
    // Only a close acts; other states are left to the other listeners.
    if (record.state != CONNECTION_STATE_CLOSED) return;
    // Detaches every device of the connection, a bind queued before the
    // close included.
    order(DriverOrder::connectionClosed, record.connectionId, 0);
}

void ClientDriver::handleDriverShutdown(wxThreadEvent&) {
    // If the stage is not reached, nothing happens. Events are unbound before stop() so that none
    // arrive while the driver stops.
    if (!host.driverShutdownChain().reachShutdownStage(ShutdownStage::DriverStopped)) return;
    unbindEvents();
    stop();
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);
}

// ---- devices the kernel made of attached devices ----

void ClientDriver::answerOsDevice(wxThreadEvent& event, int answerId) {
    OsDeviceAddedPayload added;
    if (!bus::extract(event, added, "handleOsDeviceAdded")) return;
    // The kernel names the port plus one; 0 is no port.
    uint16_t connectionId = 0;
    uint32_t address = 0;
    if (added.vhciPort == 0 || !deviceOnPort(added.vhciPort - 1u, connectionId, address)) return;
    OsDeviceBoundEventPayload answer;
    answer.serverSerial = host.serverSerial(connectionId);
    // Nothing is posted if the connection has no server serial or the device cannot be described.
    if (answer.serverSerial.empty()) return;
    if (!host.describeBoundDevice(connectionId, address, answer)) return;
    answer.connectionId = connectionId;
    answer.address = address;
    answer.osDeviceName = added.osDeviceName;
    bus::post(answerId, answer);
}

// Each wrapper pairs one kind of added event with the id of the bound event it posts.
void ClientDriver::handleOsTtyDeviceAdded(wxThreadEvent& e) { answerOsDevice(e, EVT_OS_SERIAL_PORT_BOUND); }
void ClientDriver::handleOsVideoDeviceAdded(wxThreadEvent& e) { answerOsDevice(e, EVT_OS_VIDEO_DEVICE_BOUND); }
void ClientDriver::handleOsDeviceAdded114(wxThreadEvent& e) { answerOsDevice(e, EVT_OS_DEVICE_BOUND_115); }
void ClientDriver::handleOsDeviceAdded117(wxThreadEvent& e) { answerOsDevice(e, EVT_OS_DEVICE_BOUND_118); }
void ClientDriver::handleOsDeviceAdded128(wxThreadEvent& e) { answerOsDevice(e, EVT_OS_DEVICE_BOUND_129); }
void ClientDriver::handleOsSoundDeviceAdded(wxThreadEvent& e) { answerOsDevice(e, EVT_OS_SOUND_CAPTURE_BOUND); }
