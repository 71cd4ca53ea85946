// A logged-in connection's translator: server messages become events (on the
// connection's consumer thread, in arrival order) and events that concern
// this server become server messages (on the main thread).
#pragma once

#include <wx/event.h>

#include <array>
#include <memory>
#include <set>

#include "base/LogLimit.h"
#include "base/Mutex.h"
#include "events/EventBus.h"
#include "link/Connection.h"
#include "wire/Message.h"

// The server's answers to USB requests: they take the short way to the
// client driver.
inline bool isUsbAnswer(uint8_t type) {
    return type == MSG_CONTROL_TRANSFER_ACK || type == MSG_BULK_INT_TRANSFER_ACK || type == MSG_CLEAR_HALT_ACK ||
           type == MSG_ISO_TRANSFER_ACK || type == MSG_ISO_TRANSFER_ACK_PACKED;
}

// A successful bind answer on its way through the main thread to the driver.
struct LentDevice {
    MessageBuffer message;
};

class ProtocolHandler : public wxObject {
public:
    ProtocolHandler(Connection& connection, wxEvtHandler* bus, ClientDriverRef clientDriverRef);
    ~ProtocolHandler() override;

    void bindEvents();
    void unbindEvents();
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
    void handleReply79(MessageBuffer m);
    void handleDeviceTime82(MessageBuffer m);
    void handleDeviceTime86(MessageBuffer m);
    void handleAvailableGadgets(MessageBuffer m);
    void handleSendToGadget(MessageBuffer m);

    // Event handlers (main thread).
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostnamePort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleAddressStringRequest(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleStartServerAdmin(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleEncryptedRequest(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleStringRequest80(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleRequest78(wxThreadEvent& event);
    void handleDeviceRequest81(wxThreadEvent& event);
    void handleUseDeviceWithPassword(wxThreadEvent& event);
    void handleToggleTetherly(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleDeviceRequest83(wxThreadEvent& event);
    void handleDeviceRequest84(wxThreadEvent& event);
    void handleDeviceRequest85(wxThreadEvent& event);
    void handleRequest87(wxThreadEvent& event);
    void handleRequest88(wxThreadEvent& event);
    void handleListGadgets(wxThreadEvent& event);
    void sendToGadget(wxThreadEvent& event);
    // A lend the main thread took: its bind answer goes to the driver.
    void handleAttachLent(wxThreadEvent& event);
    // A device the main thread released without the driver's knowing: the
    // driver detaches it.
    void handleDetachDevice(wxThreadEvent& event);

    bool isMassStorage(uint32_t address) EXCLUDES(massStorageLock);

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
    void reverseClientRequest(wxThreadEvent& event, bool add);
    void numberedRequest(wxThreadEvent& event, uint8_t type, bool addressed, bool skipAlways, const char* name);

    std::array<RxHandler, 256> rxHandlers{};
    // Events posted from the consumer thread and not yet handled, counted
    // in the connection's share of the receive budget; shared with those
    // events, which may outlive the handler.
    const std::shared_ptr<bus::EventBudget> events;
    const ClientDriverRef clientDriverRef;
    Connection& connection;
    wxEvtHandler* const bus;
    bool bound = false;

    // Written on the main thread, read on the consumer thread.
    Mutex massStorageLock;
    std::set<uint32_t> massStorageDevices GUARDED_BY(massStorageLock);

    // The records a server's messages cause, by kind: repeated ones are
    // coalesced, so a server decides a bounded number of log bytes a second.
    enum class LogKind : uint8_t { ShortMessage, ServerMessage, ServerAlert, DeviceRecord, IsoResult, Gadgets, Uasp };
    // Whether a record of `kind` (about messages of `type`) is written now;
    // first logs how many of that kind were left out before it (any thread).
    bool mayLog(LogKind kind, uint8_t type = 0) const;
    void logLeftOut(uint32_t key, uint64_t count) const;
    mutable LogLimit logLimit;
};
