// The client's link to one USB server: its framing, send and receive
// queues, worker threads, login and keep-alive, and once logged in its
// protocol handler.
#pragma once

#include <wx/event.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include "base/Mutex.h"
#include "base/PeerLog.h"
#include "base/SharedBudget.h"
#include "base/ThreadQueue.h"
#include "base/WorkerThread.h"
#include "events/AppPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/ConnectionEvents.h"
#include "link/DriverQueue.h"
#include "link/Framing.h"
#include "wire/Message.h"

class Settings;
class ProtocolHandler;

// The server's identity as the login acknowledgement and later settings
// changes tell it; copied out whole under the connection's info lock.
struct ServerInfo {
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
    bool remoteAdmin = false;
    bool tetherlyAvailable = false, tetherlyEnabled = false;
    std::array<uint8_t, 16> tetherlyId{};
    std::array<uint8_t, 4> tetherlyPin{};
    uint8_t tetherlyAuthorized = 0;
    std::array<uint8_t, 16> uuid{};
    bool uaspSupported = false;
};

class Connection : public wxEvtHandler {
public:
    // Takes ownership of the framing. `key` is the lookup key of the offer,
    // the server serial until the login acknowledgement names the real one.
    Connection(Settings& settings, wxEvtHandler* bus, uint16_t id, std::unique_ptr<Framing> framing,
               const wxString& key, ClientDriverRef clientDriverRef);
    ~Connection() override;

    // Starts the connect thread for a stream that still has to connect.
    void startConnect();
    // The step after a successful connect; also, on the main thread right
    // after creation, for a stream that arrived connected.
    void onConnected();

    // Queues a message for the transmit thread (null ends it). A message that
    // would take the queue over `transmitQueueBytes` (counted as what the
    // messages cost in memory) is dropped and the connection closed, and
    // false returned: a server that takes nothing must not grow the client.
    bool queueMessage(MessageBuffer message);

    // The direct path (see DirectSendScope). The manager asks under its own
    // lock, which keeps the connection alive until this registers the
    // caller; the close then waits for it. After a true answer, the caller
    // hands its message to sendDirect, which also ends the registration.
    bool beginDirectSend() EXCLUDES(directLock);
    // Writes the message now when nothing waits in the transmit queue and
    // no other send is under way, queues it otherwise; or holds it with the
    // thread's batch while the thread holds back (see DirectSendScope).
    void sendDirect(MessageBuffer message) EXCLUDES(directLock, sendLock);
    // Sends a thread's batch as sendDirect says, in one write when the
    // stream allows; each message ends its own registration.
    void sendHeld(std::vector<MessageBuffer>& messages) EXCLUDES(directLock, sendLock);

    int32_t currentState() const { return state.load(); }
    ServerInfo serverInfo() const EXCLUDES(infoLock);
    // The version alone, for the data path (no texts copied).
    void serverVersion(uint8_t& major, uint8_t& minor, uint8_t& revision) const EXCLUDES(infoLock);
    Framing& getFraming() { return *framing; }

    // For a close or the process's end: what the server sent and the client
    // has not handled yet is dropped, with its events still out (the main
    // thread skips them), and nothing more it sends is handled.
    void dropReceived() EXCLUDES(handlerWaitLock);

    // The events meant for this connection, as ConnectionEvents hands them
    // on (main thread). The close begins once; later requests do nothing.
    void requestClose() EXCLUDES(handlerWaitLock);
    void serverConfigChanged(const ServerConfigChangedEvent& changed) EXCLUDES(infoLock);
    void setDebugLevel(const SetDebugLevelPayload& level);
    void createProtocolHandler() EXCLUDES(handlerWaitLock);
    // The handler the requests for this connection are called on (main
    // thread, which alone creates it and begins the close that deletes it);
    // null before the login and once the close has begun.
    ProtocolHandler* requestHandler() EXCLUDES(handlerWaitLock);

    const uint16_t connectionId;

    // Download address named in the protocol-version refusal.
    static constexpr const char* downloadAddress = "https://www.korvaldimex.com/downloads";

    // Most bytes of messages waiting to be sent: the largest frame.
    static constexpr size_t transmitQueueBytes = wire::maxFrameSize;
    // How far the receive side runs ahead of its consumer before the reader
    // stops taking from the socket (TCP then holds the server back). The
    // receive queue holds at most this many messages or bytes: a few of the
    // largest messages a server sends unasked (bind answers of up to
    // 128 KiB, texts and device records far less); a larger one gets into
    // an empty queue alone. The protocol handler has at most
    // `eventsInFlight` events holding at most `eventBytesInFlight` bytes
    // waiting for the main thread: four of the largest texts, which hold
    // four bytes a character in an event. Together, all of these and the
    // frame being read hold at most Framing::loggedInHold once the server
    // has logged in (Framing::notLoggedInHold before), over by at most one
    // message or event.
    static constexpr size_t receiveQueueItems = 1024;
    static constexpr size_t receiveQueueBytes = 512 * 1024;
    static constexpr size_t eventsInFlight = 256;
    static constexpr size_t eventBytesInFlight = 1024 * 1024;
    // What the receive queue and waiting events of every connection
    // together may hold before readers wait (see SharedBudget: a connection
    // that holds nothing still takes its next message, so it may run over by
    // about one message and one event a connection). Far more than servers
    // that keep up need, far less than the connections' own bounds add up to
    // with a hundred reverse servers.
    static constexpr size_t receiveBudgetBytes = 32 * 1024 * 1024;
    // The process-wide budget of every connection's receive side.
    static const std::shared_ptr<SharedBudget>& receiveBudget();
    // This connection's part of it, shared with its protocol handler and its
    // events.
    const std::shared_ptr<SharedBudget::Account>& receiveAccount() const { return rxShare; }

    using MessageQueue = ThreadQueue<MessageBuffer, MessageWeight>;

    // What waits in the connection's queues, for tests and diagnostics.
    struct Backlog {
        MessageQueue::Stats transmit;
        MessageQueue::Stats receive;  // reader to consumer
        bus::EventBudget::Stats events;
        size_t held = 0;                 // what the connection's receive side holds in the shared budget
        bool readerWaitsShared = false;  // the reader waits for room in the shared budget
        DriverBacklog::Stats driver;     // its answers waiting in the driver's queue
    };
    Backlog backlog() EXCLUDES(handlerWaitLock);

private:
    void connectThreadRoutine(WorkerThread& self);
    void txThreadRoutine();
    void readerThreadRoutine();
    // Takes what the reader queued, in order: answers pings, takes the
    // login acknowledgement, and once logged in hands every message to the
    // protocol handler's receive handlers.
    void consumerThreadRoutine();
    // The keep-alive, on the transmit thread when a ping is due: checks the
    // login deadline and the server's silence, and queues the next ping.
    // False once it has asked for the close: no more pings then.
    bool serverPingDue(std::chrono::steady_clock::time_point loginDue);
    void closeThreadRoutine();

    // Takes the login acknowledgement and waits for the main thread to make
    // the protocol handler; null when the acknowledgement is refused or the
    // close began first.
    ProtocolHandler* bindToProtocolHandler(const uint8_t* message) EXCLUDES(handlerWaitLock);
    // A thread it needs could not be started: logs why and asks for the
    // close (errno from the failed start).
    void giveUpForThread(const char* which);
    // The transmit thread's or a direct send's result, once it was not sent.
    void onSendFailed(Framing::SendResult result);
    void postConnectionEvent();
    MessageBuffer buildLogin();
    void touchLastReceive();

    Settings& settings;
    const ClientDriverRef clientDriverRef;
    std::unique_ptr<Framing> framing;
    // What the server's messages and connection may write into the log: its
    // source's allowance until it has logged in, then its own. Every thread
    // of the connection works under it, and the events they post carry it.
    const std::shared_ptr<PeerLog> peerLog;

    mutable Mutex infoLock;
    ServerInfo info GUARDED_BY(infoLock);
    std::atomic<uint8_t> protocolVersion{0};

    const int pingInterval;
    const int pingTimeout;
    // A server that takes nothing for as long as one that sends nothing is
    // given up; whole seconds, at least one, so a momentarily full socket
    // never counts.
    const std::chrono::seconds sendStallLimit;
    // A connect failed, a message was too big to send or a thread could not
    // start: the connection's reports say so.
    std::atomic<bool> error{false};
    std::atomic<int64_t> connectedTime{0};
    std::atomic<int32_t> state;

    // When the server last sent anything (steady_clock ticks, from the
    // coarse clock: the silence is judged in seconds, and every answer
    // touches it).
    std::atomic<std::chrono::steady_clock::rep> lastReceive{0};

    // Publishing the protocol handler to the login step that waits for it,
    // and the start of the close, which that step must not outwait.
    Mutex handlerWaitLock;
    CondVar handlerCreated;
    ProtocolHandler* protocolHandler GUARDED_BY(handlerWaitLock) = nullptr;  // owned
    // The close has begun (or the destructor runs it): no handler is created
    // from here on, and the login step waits for none.
    bool closeRequested GUARDED_BY(handlerWaitLock) = false;

    // One writer on the framing at a time: the transmit thread or a
    // direct sender.
    Mutex sendLock;
    // Messages queued for the transmit thread and not yet sent by it; a
    // direct send waits for none, so order is kept.
    std::atomic<size_t> txPending{0};
    // A send failed: the stream is closing and nothing more goes out.
    std::atomic<bool> sendBroken{false};
    void endDirectSend() EXCLUDES(directLock);
    // Direct senders inside the connection; the close waits for them.
    Mutex directLock;
    CondVar directIdle;
    int directSenders GUARDED_BY(directLock) = 0;
    bool directOpen GUARDED_BY(directLock) = false;  // the transmit thread runs and no close has begun

    MessageQueue txQueue{MessageQueue::Limits{std::numeric_limits<size_t>::max(), transmitQueueBytes}};
    const std::shared_ptr<SharedBudget::Account> rxShare = std::make_shared<SharedBudget::Account>(receiveBudget());
    // The reader counts each frame before it reads it (see Framing::attach)
    // and hands the count on with the message: the queue carries it to the
    // consumer.
    MessageQueue rxQueue{MessageQueue::Limits{receiveQueueItems, receiveQueueBytes}, rxShare,
                         MessageQueue::Sharing::carries};
    // The answers the reader put in the driver's queue, counted the same way
    // until the driver's transmit thread is done with them.
    const std::shared_ptr<DriverBacklog> driverBacklog = std::make_shared<DriverBacklog>(rxShare);
    // A message the consumer has taken, still counted as the queue carried
    // it, until its handler is done; the events its handler posts count
    // against it first (SharedBudget::Account::lend).
    struct HeldWhileHandled {
        HeldWhileHandled(SharedBudget::Account& account, size_t bytes);
        ~HeldWhileHandled();
        HeldWhileHandled(const HeldWhileHandled&) = delete;
        HeldWhileHandled& operator=(const HeldWhileHandled&) = delete;
        SharedBudget::Account& account;
    };
    std::atomic<bool> overflowReported{false};
    // An answer to a server ping waits in the transmit queue: a server ping
    // that arrives meanwhile gets no answer of its own, so a server that
    // floods pings and reads nothing queues at most one. Set by the consumer
    // thread, cleared by the transmit thread as it takes the answer.
    std::atomic<bool> pingReplyWaiting{false};

    // The connect thread also asks for the close after a failed connect; the
    // transmit thread also keeps the ping time; the close thread is started
    // by the first close request and joined by the destructor.
    WorkerThread connectThread, txThread, readerThread, consumerThread, closeThread;

    // From the end of the making to the start of the deletion (main
    // thread).
    std::unique_ptr<ConnectionEvents::Membership> events;
};
