// The client driver: the one object that joins the server side to the local
// USB stack. Server answers and local orders reach it through its transmit
// queue; requests the local USB stack makes leave it as server messages
// through its routing table. The platform part (attaching to the kernel,
// the USB/IP sockets) derives from it.
#pragma once

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/Lifecycle.h"
#include "base/Mutex.h"
#include "base/PeerLog.h"
#include "base/ThreadQueue.h"
#include "events/Subscription.h"
#include "link/DriverQueue.h"
#include "wire/Message.h"

class OsDeviceBoundEventPayload;

// What the driver needs of the application that owns it.
class DriverHost {
public:
    // Queues `message` on the connection; false (and the message freed) when
    // the connection is gone.
    virtual bool sendToServer(uint16_t connectionId, MessageBuffer message) = 0;
    // The version the connection's server announced; false when it is gone.
    virtual bool serverVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) = 0;
    // The serial of the connection's server; empty when it is gone.
    virtual wxString serverSerial(uint16_t connectionId) = 0;
    // Whether every routed message is logged.
    virtual bool traceDriverMessages() const = 0;
    // Shows a text to whoever started the client (its console or the caller).
    virtual void driverResponse(const wxString& text) = 0;
    // Fills the device's identity (serial, ids, parent hub) into `answer`;
    // false when the device is not known.
    virtual bool describeBoundDevice(uint16_t connectionId, uint32_t address, OsDeviceBoundEventPayload& answer) = 0;
    virtual ShutdownChain& driverShutdownChain() = 0;

protected:
    ~DriverHost() = default;
};

// An item for the transmit thread: a server's answer (`message`) or an
// order, with the connection it came from or is about. An item with neither
// ends the thread.
struct DriverTxItem {
    MessageBuffer message;  // with attach: the bind answer
    uint16_t connectionId = 0;
    std::optional<DriverOrder> order;
    uint32_t address = 0;  // the device an order is about
    // The peer the pushing thread worked for: the transmit thread logs about
    // the item as work for it.
    std::shared_ptr<PeerLog> logSource = peerlog::current();
    // A queued answer's place in its connection's part of the queue: held
    // until the transmit thread is done with the item.
    DriverBacklog::Place place{};
};

// Key of a device of a server connection in the driver's tables.
inline uint64_t deviceKey(uint16_t connectionId, uint32_t address) {
    return (static_cast<uint64_t>(connectionId) << 32) | address;
}

class ClientDriver : public wxObject, public DriverQueue {
public:
    static constexpr unsigned firstLocalAddress = 4;
    static constexpr unsigned lastLocalAddress = 254;

    ClientDriver(DriverHost& host, wxEvtHandler* bus);
    ~ClientDriver() override;
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void setDebugLevel(wxThreadEvent& event) = 0;

    void bindEvents();
    void unbindEvents();

    // DriverQueue: server answers from a connection's protocol handler.
    void pushServerMessage(MessageBuffer message, uint16_t connectionId) override {
        driverTxPush(std::move(message), connectionId);
    }
    void queueAnswer(MessageBuffer message, uint16_t connectionId, DriverBacklog::Place place) override {
        driverTxPush(std::move(message), connectionId, std::move(place));
    }
    void order(DriverOrder order, uint16_t connectionId, uint32_t address,
               MessageBuffer bindAnswer = nullptr) override {
        txQueue.push(DriverTxItem{std::move(bindAnswer), connectionId, order, address});
    }
    // A driver that attaches no devices holds none.
    uint32_t answerRoom(uint16_t, uint32_t) override { return 0; }
    bool requestOpen(uint16_t, uint32_t, uint32_t) override { return false; }

    // Routes a message the platform side made (any thread). False when it
    // could not be delivered (no handler, or its connection is gone).
    bool handleDriverRxMsg(MessageBuffer message, uint16_t connectionId);
    // Queues for the transmit thread; a null message is the end item. The
    // queue itself has no bound: what servers put in it is bounded by their
    // connections' parts (`place`), and the rest the client makes itself.
    void driverTxPush(MessageBuffer message, uint16_t connectionId, DriverBacklog::Place place = {});
    // The oldest queued item, waiting for one as long as it takes.
    DriverTxItem driverTxBlockingTake();
    // The local device address of a server's device: 4 to 254, 0 when the
    // table is full.
    uint8_t compressAddress(uint32_t remoteAddress, uint32_t connectionId) EXCLUDES(addressTableLock);
    // Frees every local address of the connection.
    void forgetConnectionAddresses(uint16_t connectionId) EXCLUDES(addressTableLock);
    bool forwardToServer(MessageBuffer message, uint16_t connectionId);
    // Devices attached now.
    virtual size_t attachedDeviceCount() { return 0; }
    uint8_t version() const { return driverVersion; }

    // Event handlers (main thread).
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDriverShutdown(wxThreadEvent& event);
    void handleOsTtyDeviceAdded(wxThreadEvent& event);
    void handleOsVideoDeviceAdded(wxThreadEvent& event);
    void handleOsDeviceAdded114(wxThreadEvent& event);
    void handleOsDeviceAdded117(wxThreadEvent& event);
    void handleOsDeviceAdded128(wxThreadEvent& event);
    void handleOsSoundDeviceAdded(wxThreadEvent& event);

    // Handlers of the routing table; each returns whether the message went
    // where it was meant to go.
    bool handleHubLoginAck(MessageBuffer message, uint16_t connectionId);
    bool handleControlTransferMsg(MessageBuffer message, uint16_t connectionId);
    bool handleIsoTransferMsg(MessageBuffer message, uint16_t connectionId);
    bool handleDrvRequest50Msg(MessageBuffer message, uint16_t connectionId);
    bool handleDrvRequest51Msg(MessageBuffer message, uint16_t connectionId);
    bool forwardHandler(MessageBuffer message, uint16_t connectionId) {
        return forwardToServer(std::move(message), connectionId);
    }

protected:
    // The device attached at vhci_hcd port `port`; false when none is.
    virtual bool deviceOnPort(uint32_t /*port*/, uint16_t& /*connectionId*/, uint32_t& /*address*/) { return false; }

    DriverHost& host;
    wxEvtHandler* const bus;

private:
    using RxHandler = bool (ClientDriver::*)(MessageBuffer, uint16_t);
    // Rewrites the type when the server's version passes `test`, then forwards.
    template <class Test>
    bool forwardForVersion(MessageBuffer message, uint16_t connectionId, Test test, uint8_t newType);
    void answerOsDevice(wxThreadEvent& event, int answerId);

    // Fixed when the driver is made; read without a lock afterwards.
    std::array<RxHandler, 255> handlers{};
    uint8_t driverVersion = 255;
    bus::Subscription subscription;

    // Local orders and the answers that are not transfer results (those go
    // straight to their device's socket), in order.
    using TxQueue = ThreadQueue<DriverTxItem>;
    TxQueue txQueue{TxQueue::Limits{}};

    struct AddressSlot {
        uint32_t remoteAddress = 0;
        uint32_t connectionId = 0;
    };
    Mutex addressTableLock;
    std::array<AddressSlot, 255> addressTable GUARDED_BY(addressTableLock){};
};
