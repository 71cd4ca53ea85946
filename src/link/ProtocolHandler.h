// A logged-in connection's translator: server messages become events (on the
// connection's consumer thread, in arrival order) and the requests routed to this
// connection become server messages (called on the main thread).
#pragma once

#include <wx/event.h>

#include <array>
#include <memory>
#include <set>

#include "base/LogLimit.h"
#include "base/Mutex.h"
#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/Connection.h"
#include "wire/Message.h"

// A successful bind answer on its way through the main thread to the driver.
struct LentDevice {
    MessageBuffer message;
};

class ProtocolHandler : public wxObject {
public:
    ProtocolHandler(Connection& connection, ClientDriverRef clientDriverRef);
    ~ProtocolHandler() override;

    // Hands a message to its receive handler on the caller's thread: the
    // connection's consumer, or its reader for answers to USB requests,
    // which post no events and go to the driver at once (each hand-over
    // between threads costs every request).
    void receive(MessageBuffer message) {
        if (const RxHandler handler = rxHandlers[msgType(message.get())]) (this->*handler)(std::move(message));
    }
    // The events out are dropped (the main thread skips them), and the
    // consumer hands it nothing more: for a close, or the process's end.
    void discard() { events->drop(); }
    bool discarded() const { return events->dropped(); }
    // From now on events are posted without waiting for the main thread:
    // for a close, which must not wait on it.
    void unblock() { events->open(); }

    bus::EventBudget::Stats eventStats() const { return events->stats(); }

    // Receive handlers (consumer thread; USB answers on the reader). Each
    // owns the message it is given.
    void handleUnbindAck(MessageBuffer m);
    void handleCtrlTransferAck(MessageBuffer m);
    void handleDeviceInfo(MessageBuffer m);
    void forwardToDriver(MessageBuffer m);
    void handleServerMessage(MessageBuffer m);
    void handleBindAck(MessageBuffer m);
    void handleServerConfigChanged(MessageBuffer m);
    void handleServerAlert(MessageBuffer m);
    void handlePortPowerControlAck(MessageBuffer m);
    void handleStartServerAdminAck(MessageBuffer m);
    void handleRemoteExecResponse(MessageBuffer m);
    void handleCallback(MessageBuffer m);
    void handleListReverseClientsAck(MessageBuffer m);
    void handleRequestUseDevice(MessageBuffer m);
    void handleIsoTransferAckPacked(MessageBuffer m);
    void handleServerTextReply(MessageBuffer m);
    void handleDeviceTime64(MessageBuffer m);
    void handleDeviceTime32(MessageBuffer m);
    void handleAvailableGadgets(MessageBuffer m);
    void handleSendToGadget(MessageBuffer m);

    // Requests for this connection, called on the main thread by the
    // router that found it (see ConnectionRequests).
    void useDevice(uint32_t address);
    void stopUsingDevice(uint32_t address);
    // `password`: "prefix\password", or the password alone.
    void useDeviceWithPassword(uint32_t address, const wxString& password);
    // A lend the main thread took: the driver attaches it from its bind
    // answer. False when nothing was ordered (no driver, or no answer in
    // `lent` to attach from).
    bool attachLent(DeviceAnswerEvent& lent);
    // A device the main thread released without the driver's knowing: the
    // driver detaches it.
    void detachDevice(uint32_t address);
    void portPowerControl(const PortPowerControlPayload& request);
    void setCustomEvent(const AddressConnIdStringPayload& request);
    void setDeviceNickname(const SetDeviceNicknamePayload& request);
    void startServerAdmin();
    void remoteExec(const EncryptedRequest& request);
    void sendEncrypted(const EncryptedRequest& request);
    void ignoreDevice(const IgnoreDevicePayload& request);
    void sendBareRequest(const AddressConnIdStringPayload& request);
    void sendTextRequest(const AddressConnIdStringPayload& request);
    void sendDeviceRequest(const AddressConnIdStringPayload& request);
    void claimPort(const QualifiedAddressPayload& request);
    void releasePort(const QualifiedAddressPayload& request);
    void sendAddressRequest(const QualifiedAddressPayload& request);
    void autoprobeOff(const QualifiedAddressPayload& request);
    void autoprobeOn(const QualifiedAddressPayload& request);
    void listGadgets(const QualifiedAddressPayload& request);
    void sendToGadget(const SendToGadgetPayload& request);
    // Requests that name a server, not a connection: each connection is
    // asked in turn until one returns true (it was that server and the one
    // answer is enough).
    bool renameServer(const RenameServerPayload& request);
    bool renameServerByHostPort(const RenameServerByHostnamePortEvent& request);
    bool reverseClient(const ReversePayload& request, bool add);
    bool listReverseClients(const StringPayload& serverSerial);
    bool toggleTetherly(const ToggleTetherlyPayload& request);
    // A device this connection's server announced (main thread).
    void noteDevice(const DeviceEvent& device) EXCLUDES(massStorageLock);

    bool isMassStorage(uint32_t address) EXCLUDES(massStorageLock);

    // The reader dropped an answer (`message`) because the connection has
    // `items` of them waiting in the driver's queue already: logged at the
    // rate of the handler's other records (reader thread).
    void answerNotQueued(const uint8_t* message, size_t items) const;

private:
    using RxHandler = void (ProtocolHandler::*)(MessageBuffer);
    // Every event a receive handler posts goes through here: it waits while
    // the main thread is `Connection::eventsInFlight` events or
    // `Connection::eventBytesInFlight` bytes behind. `heldBytes`: what the
    // payload holds beyond its own size (its texts and data).
    template <class T>
    void postEvent(int id, const T& payload, size_t heldBytes = 0) {
        bus::post(id, payload, events, bus::eventCost<T>() + heldBytes);
    }
    // The client driver, when the application has made it.
    DriverQueue* driver() const;
    // Queues a built request on the connection; a message that could not be
    // built (null) is not sent.
    void send(MessageBuffer m);
    // Whether a received message carries the fields its kind needs; one
    // that does not is logged and dropped by the caller.
    bool holdsFields(const uint8_t* m) const;
    // A budgeted event whose text is the payload.
    void postText(int id, const wxString& text);
    // Selection by server serial (exact).
    bool isServer(const wxString& serverSerial) const;

    std::array<RxHandler, 256> rxHandlers{};
    // Events posted from the consumer thread and not yet handled, counted
    // in the connection's share of the receive budget; shared with those
    // events, which may outlive the handler.
    const std::shared_ptr<bus::EventBudget> events;
    const ClientDriverRef clientDriverRef;
    Connection& connection;

    // Written on the main thread, read on the consumer thread.
    Mutex massStorageLock;
    std::set<uint32_t> massStorageDevices GUARDED_BY(massStorageLock);

    // The records a server's messages cause, by kind: repeated ones are
    // coalesced, so a server decides a bounded number of log bytes a second.
    enum class LogKind : uint8_t {
        ShortMessage,
        ServerMessage,
        ServerAlert,
        DeviceRecord,
        IsoResult,
        Gadgets,
        Uasp,
        AnswerNotQueued
    };
    // Whether a record of `kind` (about messages of `type`) is written now;
    // first logs how many of that kind were left out before it (any thread).
    bool mayLog(LogKind kind, uint8_t type = 0) const;
    void logLeftOut(uint32_t key, uint64_t count) const;
    mutable LogLimit logLimit;
};
