/*
 * Turns the messages read on one connection into events, or hands them to the client driver's
 * queue, and builds the requests the application asks this connection to send. The constructor
 * fills rxHandlers, a table keyed by message type. Most answers to USB requests go to the driver
 * unchanged. Notices are first checked by holdsFields against their type's minimum payload, then
 * posted through `events`, a budget counted in the connection's receive account alongside what
 * Framing holds. Repeated log lines go through logLimit, keyed by kind and type; counts not yet
 * reported are logged when the handler is destroyed. The set of mass-storage addresses is shared
 * under massStorageLock: noteDevice writes it and handleCtrlTransferAck reads it.
 */
#include "link/ProtocolHandler.h"

#include <wx/log.h>

#include <mbedtls/md5.h>

#include "base/LogText.h"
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

// A received message whose body an event carries on as it is, not copied.
std::shared_ptr<const uint8_t> shared(MessageBuffer m) { return {m.release(), FreeDeleter{}}; }

}  // namespace

// Every event this handler posts is bounded by a count and a byte total. Its bytes are counted in
// the connection's receive account within Framing::loggedInHold, the same account that holds the
// frames being read.
ProtocolHandler::ProtocolHandler(Connection& connection, ClientDriverRef clientDriverRef)
    : events(std::make_shared<bus::EventBudget>(Connection::eventsInFlight, Connection::eventBytesInFlight,
                                                connection.receiveAccount(), Framing::loggedInHold)),
      clientDriverRef(clientDriverRef),
      connection(connection) {
    // Maps each received message type to the member that handles it; assigning a type again
    // replaces its earlier handler.
    rxHandlers[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindAck;
    rxHandlers[MSG_CONTROL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    rxHandlers[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
    // These answers are passed to the driver's queue exactly as they arrived, with no decoding
    // here.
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
    rxHandlers[MSG_REPLY_79] = &ProtocolHandler::handleServerTextReply;
    rxHandlers[MSG_DEVICE_TIME_82] = &ProtocolHandler::handleDeviceTime64;
    rxHandlers[MSG_DEVICE_TIME_86] = &ProtocolHandler::handleDeviceTime32;
    rxHandlers[MSG_AVAILABLE_GADGETS] = &ProtocolHandler::handleAvailableGadgets;
    rxHandlers[MSG_SEND_TO_GADGET] = &ProtocolHandler::handleSendToGadget;
}

// Repeated log lines that were held back and never reported are logged once, with their counts,
// before the handler goes.
ProtocolHandler::~ProtocolHandler() {
    for (const auto& [key, count] : logLimit.takeUnreported()) logLeftOut(key, count);
}

// Builds the limiter key with the kind above the low byte and the message type in it; kind 2 with
// type 0x15 gives 0x215. When admit hands back a count of held-back lines in `more`, that count is
// logged first. The result says whether this line may be logged now.
bool ProtocolHandler::mayLog(LogKind kind, uint8_t type) const {
    const uint32_t key = uint32_t{static_cast<uint8_t>(kind)} << 8 | type;
    uint64_t more = 0;
    const bool now = logLimit.admit(key, more);
    if (more) logLeftOut(key, more);
    return now;
}

// Splits the key back into kind and type. Only the short-message line names the type, because the
// other kinds are keyed with the default type.
void ProtocolHandler::logLeftOut(uint32_t key, uint64_t count) const {
    const int id = connection.connectionId;
    const unsigned type = key & 0xFF;
    const unsigned long long n = count;
    switch (static_cast<LogKind>(key >> 8)) {
        case LogKind::ShortMessage:
            wxLogWarning("Connection %d: ... %llu more messages of type %u shorter than their fields", id, n, type);
            break;
        case LogKind::ServerMessage: wxLogMessage("Connection %d: ... %llu more server messages", id, n); break;
        case LogKind::ServerAlert: wxLogMessage("Connection %d: ... %llu more server alerts", id, n); break;
        case LogKind::DeviceRecord:
            wxLogError("Connection %d: ... %llu more device records shorter than their layout", id, n);
            break;
        case LogKind::IsoResult:
            wxLogWarning("Connection %d: ... %llu more packed isochronous results dropped", id, n);
            break;
        case LogKind::Gadgets: wxLogWarning("Connection %d: ... %llu more gadget lists that do not fit", id, n); break;
        case LogKind::Uasp: wxLogMessage("Connection %d: ... %llu more UASP interfaces skipped", id, n); break;
        case LogKind::AnswerNotQueued:
            wxLogWarning("Connection %d: ... %llu more answers dropped, the driver's queue being full", id, n);
            break;
    }
}

// Null when no driver reference was given, or when the reference holds no queue at this moment.
DriverQueue* ProtocolHandler::driver() const { return clientDriverRef ? clientDriverRef->load() : nullptr; }

// `items` is how many answers from this connection already wait in the driver's queue. The warning
// goes through the shared limit for AnswerNotQueued.
void ProtocolHandler::answerNotQueued(const uint8_t* message, size_t items) const {
    if (mayLog(LogKind::AnswerNotQueued))
        wxLogWarning(
            "Connection %d: answer of type %u for device %u dropped: %zu answers of this connection wait for the "
            "driver already",
            connection.connectionId, static_cast<unsigned>(msgType(message)), msgAddress(message), items);
}

// Without a driver the message is simply dropped. The connection then holds no device that could
// take it.
void ProtocolHandler::forwardToDriver(MessageBuffer m) {
    if (DriverQueue* queue = driver()) queue->pushServerMessage(std::move(m), connection.connectionId);
}

// A builder that produced no buffer sends nothing, so callers need not check what it returned.
void ProtocolHandler::send(MessageBuffer m) {
    if (m) connection.queueMessage(std::move(m));
}

// Decodes the device record and adds this connection's server identity to it. It sums the bytes of
// every text the event carries, so the budget counts more than the event's fixed size. A record
// shorter than its base layout is dropped, and the drop is logged under the limit.
void ProtocolHandler::handleDeviceInfo(MessageBuffer m) {
    DeviceEvent device;
    if (!readDeviceInfo(m.get(), device)) {
        if (mayLog(LogKind::DeviceRecord))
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

// When the server lacks UASP support, the configuration descriptors of mass-storage devices are
// rewritten in place before they reach the driver. An answer too short to show a setup packet is
// forwarded untouched.
void ProtocolHandler::handleCtrlTransferAck(MessageBuffer m) {
    const wire::ControlTransferAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return forwardToDriver(std::move(m));
    // GET_DESCRIPTOR of a configuration descriptor
    const bool configDescriptor =
        ack.setupRequestType() == 0x80 && ack.setupRequest() == 6 && (ack.setupValue() >> 8) == 2;
    // Only a successful standard device-to-host GET_DESCRIPTOR is touched: bmRequestType 0x80,
    // bRequest 6, and wValue's high byte 2 (configuration), so wValue 0x0200 qualifies. Only known
    // mass-storage addresses are touched, and only on a server without UASP. Everything else goes
    // on unchanged.
    if (ack.status() < 0 || !configDescriptor || !isMassStorage(ack.address()) || connection.serverInfo().uaspSupported)
        return forwardToDriver(std::move(m));
    // Never walk past the bytes the message actually holds.
    const int rewritten = rewriteUaspInterfaces(ack.data(), ack.dataLength());
    // Logs one line for each interface that was rewritten, each under the Uasp limit.
    for (int i = 0; i < rewritten; ++i)
        if (mayLog(LogKind::Uasp))
            wxLogMessage("Skipping UASP for device %u because server doesnt support it", ack.address());
    forwardToDriver(std::move(m));
}

// The set is read under massStorageLock because noteDevice changes it.
bool ProtocolHandler::isMassStorage(uint32_t address) {
    MutexLock lock(massStorageLock);
    return massStorageDevices.count(address) != 0;
}

// Tracks only devices with one configuration whose first interface has class 8, the USB
// mass-storage class. A nonzero state adds the address and state 0 removes it; devices of any
// other shape leave the set unchanged.
void ProtocolHandler::noteDevice(const DeviceEvent& device) {
    if (device.numConfigurations != 1 || device.firstInterfaceClass != 8) return;
    MutexLock lock(massStorageLock);
    if (device.state != 0)
        massStorageDevices.insert(device.address);
    else
        massStorageDevices.erase(device.address);
}

// ---- device use ----

void ProtocolHandler::useDevice(uint32_t address) { send(wire::buildUseDevice(address)); }

// Same shape as useDevice: the built message goes out through send.
void ProtocolHandler::stopUsingDevice(uint32_t address) { send(wire::buildStopUsingDevice(address)); }

// Splits at the first backslash, so "lab\pa\ss" gives prefix "lab" and password "pa\ss". Text with
// no backslash has an empty prefix and is all password. Only the MD5 digest of the password's
// UTF-8 bytes is sent. A null conversion is hashed as empty input, and if hashing fails nothing is
// sent.
void ProtocolHandler::useDeviceWithPassword(uint32_t address, const wxString& text) {
    // "prefix\password"; further backslashes belong to the password.
    const int backslash = text.Find('\\');
    const wxString prefix = backslash == wxNOT_FOUND ? wxString() : text.Left(backslash);
    const wxString password = backslash == wxNOT_FOUND ? text : text.Mid(backslash + 1);
    const wxScopedCharBuffer utf8 = password.utf8_str();
    std::array<uint8_t, 16> digest{};
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(utf8.data() ? utf8.data() : ""),
                        utf8.data() ? utf8.length() : 0, digest.data()) != 0)
        return;
    send(wire::buildUseDeviceWithPassword(address, digest, prefix));
}

// Hands a device the server lent to the driver as an attach order, with the lent message. False
// when the answer carries no LentDevice or no driver is there, and then nothing is ordered.
bool ProtocolHandler::attachLent(DeviceAnswerEvent& lent) {
    // The driver reads the device description that follows the status.
    std::unique_ptr<LentDevice> device = lent.description.take<LentDevice>();
    DriverQueue* queue = driver();
    if (!device || !queue) return false;
    queue->order(DriverOrder::attach, connection.connectionId, lent.address, std::move(device->message));
    return true;
}

// Without a driver nothing is ordered.
void ProtocolHandler::detachDevice(uint32_t address) {
    if (DriverQueue* queue = driver()) queue->order(DriverOrder::detach, connection.connectionId, address);
}

// The server's answers go to the main thread as they are: the use records
// there decide what comes of them.
void ProtocolHandler::handleBindAck(MessageBuffer m) {
    // Only a `lent` answer carries the whole message on, and its full length is counted in the
    // event budget. Other results post just the status, and the message is dropped here.
    const wire::DeviceUseAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return;  // no status to read
    DeviceAnswerEvent answer;
    answer.address = ack.address();
    answer.connectionId = connection.connectionId;
    answer.status = ack.status();
    answer.bind = bindResultOf(answer.status);
    size_t held = 0;
    if (answer.bind == BindResult::lent) {
        held = msgLength(m.get());
        answer.description = Handover::of(std::make_unique<LentDevice>(LentDevice{std::move(m)}));
    }
    postEvent(EVT_BIND_ANSWER, answer, held);
}

// Unlike the bind answer, no message travels on, so the event is counted at its fixed size.
void ProtocolHandler::handleUnbindAck(MessageBuffer m) {
    const wire::DeviceUseAckView ack(m.get(), msgLength(m.get()));
    if (!ack) return;  // no status to read
    DeviceAnswerEvent answer;
    answer.address = ack.address();
    answer.connectionId = connection.connectionId;
    answer.status = ack.status();
    answer.unbind = unbindResultOf(answer.status);
    postEvent(EVT_UNBIND_ANSWER, answer);
}

// ---- server notices ----

bool ProtocolHandler::holdsFields(const uint8_t* m) const {
    // wire::minimumNoticePayload gives each type's fixed-field size. A shorter message is dropped,
    // and its warning is limited per message type rather than per kind.
    const uint32_t needed = wire::minimumNoticePayload(msgType(m));
    const uint32_t payload = msgPayloadLength(m);
    if (payload >= needed) return true;
    if (mayLog(LogKind::ShortMessage, msgType(m)))
        wxLogWarning("Connection %d: message type %u of %u payload bytes is shorter than its %u, dropped",
                     connection.connectionId, msgType(m), payload, needed);
    return false;
}

// The bytes, the event object plus its text, are taken from the budget before the event is made.
// The event carries the budget and the count with it.
void ProtocolHandler::postText(int id, const wxString& text) {
    const size_t bytes = sizeof(wxThreadEvent) + bus::textBytes(text);
    events->take(bytes);
    auto* ev = new bus::detail::BudgetedEvent(id, events, bytes);
    ev->SetString(text);
    bus::queue(ev);
}

// The log limit also decides whether a box is shown at all: past the limit, server messages are
// dropped silently. The text is translated, cut to its bound, and then the host and port are
// appended.
void ProtocolHandler::handleServerMessage(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    if (!mayLog(LogKind::ServerMessage)) return;
    // A server may send a catalogue key: it is shown in the user's language.
    // Cut to its bound as the log writes it, before the client's words join it.
    const wxString text = logtext::cutEscaped(translate(wire::noticeText(view, wire::serverMessage::textOffset, true)),
                                              wire::maxNoticeTextBytes);
    Framing& framing = connection.getFraming();
    MessageBoxEvent box;
    box.text = wxString::Format("%s (%s:%d)", text, framing.host, framing.port);
    box.style = infoOkStyle;
    postEvent(EVT_SHOW_COALESCABLE_MESSAGE, box, bus::textBytes(box.text));
}

// The fields after the fixed ones are read only when the payload reaches them. A shorter message
// leaves the event's Tetherly and PIN fields at their defaults.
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

// Like a server message, but the text is not translated and the box is not coalescable. The same
// kind of log limit gates whether it is shown.
void ProtocolHandler::handleServerAlert(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    if (!mayLog(LogKind::ServerAlert)) return;
    const wxString text =
        logtext::cutEscaped(wire::noticeText(view, wire::serverAlert::textOffset, true), wire::maxNoticeTextBytes);
    Framing& framing = connection.getFraming();
    MessageBoxEvent box;
    box.text = wxString::Format("%s (%s:%d)", text, framing.host, framing.port);
    box.style = infoOkStyle;
    postEvent(EVT_SHOW_MESSAGE, box, bus::textBytes(box.text));
}

// The error is the notice's status value, passed on without being interpreted.
void ProtocolHandler::handlePortPowerControlAck(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    PortPowerControlAckPayload ack;
    ack.address = view.address();
    ack.connectionId = connection.connectionId;
    ack.error = view.get(wire::statusNotice::value);
    postEvent(EVT_PORT_POWER_CONTROL_ACK, ack);
}

// The payload length is read before `m` is released into the shared pointer. The event then points
// into the message's payload without copying it. No minimum length is checked here.
void ProtocolHandler::handleStartServerAdminAck(MessageBuffer m) {
    StartServerAdminPayload started;
    const uint32_t length = msgPayloadLength(m.get());
    const std::shared_ptr<const uint8_t> message = shared(std::move(m));
    started.shareData(message, message.get() + wire::headerSize, length);
    started.connectionId = connection.connectionId;
    started.serverName = connection.serverInfo().serverName;
    postEvent(EVT_SERVER_ADMIN_STARTED, started, started.length() + bus::textBytes(started.serverName));
}

// Shares the payload the same way as the admin answer, and the event is counted at the payload's
// length.
void ProtocolHandler::handleRemoteExecResponse(MessageBuffer m) {
    RemoteExecResponse response;
    const uint32_t length = msgPayloadLength(m.get());
    const std::shared_ptr<const uint8_t> message = shared(std::move(m));
    response.shareData(message, message.get() + wire::headerSize, length);
    postEvent(EVT_REMOTE_EXEC_RESPONSE, response, response.length());
}

// The list text is bounded by maxListTextBytes and sent as it is, without the escaping cut used
// for boxes.
void ProtocolHandler::handleListReverseClientsAck(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    ListReverseClientsAckPayload ack;
    ack.serverSerial = connection.serverInfo().serverSerial;
    ack.list = wire::noticeText(view, wire::serverMessage::textOffset, false, wire::maxListTextBytes);
    postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack, bus::textBytes(ack.list) + bus::textBytes(ack.serverSerial));
}

// Posted directly rather than through postEvent, so it can be marked with serverUseRequestMark.
// Its cost is taken from the budget before the event is made.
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

// A gadget message is treated as a server's use request for its address and raises the same marked
// event.
void ProtocolHandler::handleSendToGadget(MessageBuffer m) { handleRequestUseDevice(std::move(m)); }

// Only a result that unpackIsoResult accepts reaches the driver. Otherwise its reason is logged
// under the IsoResult limit and the message is dropped.
void ProtocolHandler::handleIsoTransferAckPacked(MessageBuffer m) {
    wxString why;
    if (!wire::unpackIsoResult(m.get(), msgLength(m.get()), why)) {
        if (mayLog(LogKind::IsoResult))
            wxLogWarning("Connection %d: packed isochronous result for device %u %s, dropped", connection.connectionId,
                         msgAddress(m.get()), why);
        return;
    }
    forwardToDriver(std::move(m));
}

// The text is posted through postText and counted by its own size.
void ProtocolHandler::handleServerTextReply(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    postText(EVT_SERVER_TEXT_REPLY, wire::noticeText(view, wire::serverMessage::textOffset));
}

// Joins two 32-bit halves: low 0x00000001 and high 0x00000002 give 0x0000000200000001, which is
// then read as signed.
void ProtocolHandler::handleDeviceTime64(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    QualifiedAddressTimePayload reply;
    reply.address = view.address();
    reply.connectionId = connection.connectionId;
    reply.time = static_cast<int64_t>(uint64_t{view.get(wire::deviceTime82::low)} |
                                      (uint64_t{view.get(wire::deviceTime82::high)} << 32));
    postEvent(EVT_SERVER_DEVICE_TIME_64, reply);
}

// The time is the notice's single 32-bit status value.
void ProtocolHandler::handleDeviceTime32(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    const wire::MessageView view(m.get(), msgLength(m.get()));
    QualifiedAddressTimePayload reply;
    reply.address = view.address();
    reply.connectionId = connection.connectionId;
    reply.time = view.get(wire::statusNotice::value);
    postEvent(EVT_SERVER_DEVICE_TIME_32, reply);
}

// Posts the gadget records by sharing the message, not by copying it. The event counts only the
// whole records.
void ProtocolHandler::handleAvailableGadgets(MessageBuffer m) {
    if (!holdsFields(m.get())) return;
    namespace f = wire::availableGadgets;
    static_assert(AvailableGadgetsPayload::recordSize == f::recordSize, "the payload keeps whole records");
    const wire::MessageView view(m.get(), msgLength(m.get()));
    const uint32_t count = view.get(f::count);
    // Computed in 64 bits, so a huge count times the record size cannot wrap past the check
    // against the payload left after recordsOffset.
    const uint64_t recordBytes = uint64_t{count} * f::recordSize;
    if (recordBytes > view.tailLength(f::recordsOffset)) {
        if (mayLog(LogKind::Gadgets))
            wxLogWarning("Connection %d: %u gadget records do not fit in %u payload bytes, dropped",
                         connection.connectionId, count, view.payloadLength());
        return;
    }
    AvailableGadgetsPayload gadgets;
    gadgets.connectionId = connection.connectionId;
    gadgets.address = view.address();
    gadgets.shareRecords(shared(std::move(m)), view.data() + f::recordsOffset, count);
    postEvent(EVT_AVAILABLE_GADGETS, gadgets, size_t{gadgets.count()} * f::recordSize);
}

// ---- server requests ----

namespace {

// Server version at least major.minor.revision.
bool versionAtLeast(const ServerInfo& s, uint8_t major, uint8_t minor, uint8_t revision) {
    // Compares major, then minor, then revision. Against 2.4.3, server 2.5.0 passes because 5 > 4,
    // and 2.4.2 fails because 2 < 3.
    if (s.serverMajor != major) return s.serverMajor > major;
    if (s.serverMinor != minor) return s.serverMinor > minor;
    return s.serverRevision >= revision;
}

}  // namespace

// A connection is matched to a request by the serial its server reported.
bool ProtocolHandler::isServer(const wxString& serverSerial) const {
    return connection.serverInfo().serverSerial == serverSerial;
}

void ProtocolHandler::portPowerControl(const PortPowerControlPayload& request) {
    send(wire::buildPortPowerControl(request.address, request.action));
}

void ProtocolHandler::setCustomEvent(const AddressConnIdStringPayload& request) {
    send(wire::buildTextRequest(MSG_ADDRESS_STRING_REQUEST, request.string));
}

// Sends to the matching server but always returns false, so every connection gets the request.
bool ProtocolHandler::renameServer(const RenameServerPayload& request) {
    if (isServer(request.serverSerial)) send(wire::buildRenameServer(request.serverName));
    return false;  // a server connected twice is renamed through both
}

// The port must match first. When the server reported a hostname, the request's host may match
// that hostname or the peer's numeric address. Otherwise it must equal the host this connection
// was made to. The result is always false, so other connections are asked too.
bool ProtocolHandler::renameServerByHostPort(const RenameServerByHostnamePortEvent& request) {
    Framing& framing = connection.getFraming();
    if (request.port != static_cast<uint32_t>(framing.port)) return false;
    const wxString hostname = connection.serverInfo().hostname;
    const bool hostMatches = hostname.empty() ? request.host == framing.host
                                              : request.host == hostname || request.host == framing.peerAddressText();
    if (hostMatches) send(wire::buildRenameServer(request.newName));
    return false;
}

void ProtocolHandler::setDeviceNickname(const SetDeviceNicknamePayload& request) {
    send(wire::buildSetDeviceNickname(request.address, request.idVendor, request.idProduct, request.nickname,
                                      request.deviceSerial));
}

void ProtocolHandler::startServerAdmin() { send(allocMessage(MSG_START_SERVER_ADMIN, 0)); }

void ProtocolHandler::remoteExec(const EncryptedRequest& request) {
    send(wire::buildOpaqueRequest(MSG_REMOTE_EXEC_REQUEST, request.data(), request.length()));
}

void ProtocolHandler::sendEncrypted(const EncryptedRequest& request) {
    send(wire::buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, request.data(), request.length()));
}

// A server older than 2.4.3 gets nothing. The user sees an error box naming the server's version
// instead.
void ProtocolHandler::ignoreDevice(const IgnoreDevicePayload& request) {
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

// The serial selects the server, and `add` selects adding or removing the reverse client. The
// result is always false.
bool ProtocolHandler::reverseClient(const ReversePayload& request, bool add) {
    if (isServer(request.serverSerial)) send(wire::buildReverseClient(add, request.clientHost, request.clientPort));
    return false;
}

// True only when this connection's server took the request.
bool ProtocolHandler::listReverseClients(const StringPayload& serverSerial) {
    if (!isServer(serverSerial.string)) return false;
    send(allocMessage(MSG_LIST_REVERSE_CLIENTS, 0));
    return true;  // one list is enough
}

bool ProtocolHandler::toggleTetherly(const ToggleTetherlyPayload& request) {
    if (isServer(request.serverSerial)) send(wire::buildSetTetherly(request.on));
    return false;
}

// These requests carry no payload. The payloads' fields go unused, except the address in the
// device variants.
void ProtocolHandler::sendBareRequest(const AddressConnIdStringPayload&) { send(allocMessage(MSG_REQUEST_78, 0)); }
void ProtocolHandler::sendTextRequest(const AddressConnIdStringPayload& request) {
    send(wire::buildTextRequest(MSG_STRING_REQUEST_80, request.string));
}
// Sends a payload-free request that carries the request's address.
void ProtocolHandler::sendDeviceRequest(const AddressConnIdStringPayload& request) {
    send(allocMessage(MSG_DEVICE_REQUEST_81, 0, request.address));
}
// Sends a payload-free request that carries the port's address.
void ProtocolHandler::claimPort(const QualifiedAddressPayload& request) {
    send(allocMessage(MSG_DEVICE_REQUEST_83, 0, request.address));
}
// Sends a payload-free request for the address, like claimPort but a different type.
void ProtocolHandler::releasePort(const QualifiedAddressPayload& request) {
    send(allocMessage(MSG_DEVICE_REQUEST_84, 0, request.address));
}
// Sends a payload-free request carrying the address.
void ProtocolHandler::sendAddressRequest(const QualifiedAddressPayload& request) {
    send(allocMessage(MSG_DEVICE_REQUEST_85, 0, request.address));
}
// Autoprobe off and on are bare requests with no address.
void ProtocolHandler::autoprobeOff(const QualifiedAddressPayload&) { send(allocMessage(MSG_REQUEST_87, 0)); }
void ProtocolHandler::autoprobeOn(const QualifiedAddressPayload&) { send(allocMessage(MSG_REQUEST_88, 0)); }

// Sends a payload-free gadget list request for the address, only to servers recent enough to know
// gadgets.
void ProtocolHandler::listGadgets(const QualifiedAddressPayload& request) {
    // Servers up to 4.8.0 know no gadgets: nothing is asked, nothing shown.
    if (!versionAtLeast(connection.serverInfo(), 4, 8, 1)) return;
    send(allocMessage(MSG_LIST_GADGETS, 0, request.address));
}

// Names the target connection by its id in the built message.
void ProtocolHandler::sendToGadget(const SendToGadgetPayload& request) {
    send(wire::buildSendToGadget(request.address, request.targetConnectionId));
}
