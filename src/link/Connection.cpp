#include "link/Connection.h"
#include "base/SettingKeys.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/ConfigLimits.h"
#include "base/LocalTime.h"
#include "base/Settings.h"
#include "base/ThreadLog.h"
#include "events/AppPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/DirectSend.h"
#include "link/ProtocolHandler.h"
#include "os/System.h"
#include "wire/Session.h"
#include "wire/UsbIp.h"

namespace {

// Sent in the login: the client's version.
constexpr wire::ClientVersion clientVersion{6, 0, 2};

}  // namespace

Connection::Connection(Settings& settings, wxEvtHandler* bus, uint16_t id, std::unique_ptr<Framing> framingIn,
                       const wxString& key, ClientDriverRef clientDriverRef)
    : connectionId(id),
      settings(settings),
      clientDriverRef(clientDriverRef),
      framing(std::move(framingIn)),
      peerLog(std::make_shared<PeerLog>(wxString::Format("Connection %u", static_cast<unsigned>(id)),
                                        peerlog::forSource(peerlog::sourceKey(framing->host)))),
      pingInterval(static_cast<int>(clampConfiguredSeconds(settings.readInt(settingkeys::pingInterval, 3)))),
      pingTimeout(static_cast<int>(clampConfiguredSeconds(settings.readInt(settingkeys::pingTimeout, 10)))),
      sendStallLimit(std::max(pingTimeout, 1)),
      state(CONNECTION_STATE_NEW) {
    framing->attach(connectionId, sendStallLimit, clientDriverRef, rxShare);
    {
        MutexLock lock(infoLock);
        info.serverSerial = key;
    }
    touchLastReceive();
    events = std::make_unique<ConnectionEvents::Membership>(bus, *this);
}

Connection::~Connection() {
    events.reset();
    closeThread.join();
    if (state.load() != CONNECTION_STATE_CLOSED) {
        // Deleted without a close (its owner is going away): run the close
        // here so no thread outlives the connection.
        {
            MutexLock lock(handlerWaitLock);
            closeRequested = true;
        }
        handlerCreated.notifyAll();
        closeThreadRoutine();
    }
    txQueue.clear();
    rxQueue.clear();
}

void Connection::startConnect() {
    if (!connectThread.start("kx-conn-connect", [this](WorkerThread& self) {
            const peerlog::Scope logScope(peerLog);
            connectThreadRoutine(self);
        }))
        giveUpForThread("connect");
}

void Connection::giveUpForThread(const char* which) {
    const int err = errno;
    error = true;
    wxLogError("Connection %u: cannot start its %s thread, error %d (%s), closing", static_cast<unsigned>(connectionId),
               which, err, wxString(std::strerror(err)));
    bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
}

void Connection::connectThreadRoutine(WorkerThread& self) {
    state = CONNECTION_STATE_CONNECTING;
    postConnectionEvent();
    const wxString failure = framing->connect();
    if (failure.empty()) {
        onConnected();
        return;
    }
    error = true;
    wxLogInfo("%s", failure);
    // Closed a little later; a close that begins meanwhile (it joins this
    // thread) ends the wait.
    if (self.sleepFor(std::chrono::seconds(3))) bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
}

// Runs on the connect thread, or on the main thread before any close request
// can be handled; the close joins the connect thread before it stops what
// this starts.
void Connection::onConnected() {
    connectedTime = localTimeSeconds();
    state = CONNECTION_STATE_CONNECTED;
    postConnectionEvent();
    // A thread that cannot be started gives the connection up: the close
    // joins those that did start.
    if (!txThread.start("kx-conn-tx", [this](WorkerThread&) {
            const peerlog::Scope logScope(peerLog);
            txThreadRoutine();
        }))
        return giveUpForThread("transmit");
    {
        MutexLock lock(directLock);
        directOpen = true;
    }
    if (!readerThread.start("kx-conn-read", [this](WorkerThread&) {
            threadlog::routeThisThread();  // it logs what USB answers and a broken stream cause
            const peerlog::Scope logScope(peerLog);
            readerThreadRoutine();
        }))
        return giveUpForThread("reader");
    if (!consumerThread.start("kx-conn-consume", [this](WorkerThread&) {
            threadlog::routeThisThread();  // what servers send is logged here
            const peerlog::Scope logScope(peerLog);
            consumerThreadRoutine();
        }))
        return giveUpForThread("consumer");
    queueMessage(buildLogin());
    // The keep-alive starts with a ping; the transmit thread queues the
    // next ones.
    if (MessageBuffer ping = allocMessage(MSG_PING, 0)) queueMessage(std::move(ping));
}

bool Connection::queueMessage(MessageBuffer message) {
    if (!message) {
        txQueue.push(nullptr);
        return true;
    }
    // Counted before it is there: a direct sender that sees none waiting
    // may go ahead of nothing this thread queued.
    ++txPending;
    if (txQueue.tryPush(message)) return true;
    --txPending;
    if (overflowReported.exchange(true)) return false;
    wxLogInfo("Send queue over %u bytes, shutting down connection %u...", static_cast<unsigned>(transmitQueueBytes),
              static_cast<unsigned>(connectionId));
    bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
    return false;
}

MessageBuffer Connection::buildLogin() {
    // Process-wide: the user and host look-ups below are not thread-safe.
    static Mutex loginLock;
    MutexLock lock(loginLock);
    wxString clientId = settings.readString(settingkeys::clientId, wxEmptyString);
    clientId.Trim(true).Trim(false);
    if (clientId.empty()) {
        wxString sudoUser;
        const bool sudo = wxGetEnv("SUDO_USER", &sudoUser) && !sudoUser.empty();
        clientId = (sudo ? sudoUser : wxGetUserName()) + " (" + (sudo ? sudoUser : wxGetUserId()) + ")";
    }
    return wire::buildLogin(clientId, wxGetHostName(), clientVersion);
}

// Also the connection's clock: the queue's wait ends at the next ping, which
// is judged after every message too, so a queue that never empties does not
// hold the keep-alive back. Once nothing can be sent any more the thread
// frees what is queued, and keeps the time until the close ends it: the
// silence that follows a failed send closes the connection.
void Connection::txThreadRoutine() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(std::max(pingInterval, 1));
    // A peer that keeps talking but never logs in would hold its place (a
    // reverse port's waiting places are few) for ever: the login has three
    // ping time-outs.
    const Clock::time_point loginDue = Clock::now() + std::chrono::seconds(3 * std::max(pingTimeout, 1));
    Clock::time_point nextPing = Clock::now() + interval;
    bool pinging = true;
    bool sending = true;
    for (;;) {
        bool more = false;
        MessageBuffer message;
        bool taken = true;
        if (pinging)
            taken = txQueue.popUntil(message, nextPing, &more);
        else
            message = txQueue.pop(&more);
        if (pinging && Clock::now() >= nextPing) {
            pinging = serverPingDue(loginDue);
            nextPing = Clock::now() + interval;
        }
        if (!taken) continue;
        if (!message) break;
        // Taken: the next server ping is answered again.
        if (msgType(message.get()) == MSG_SERVER_PING_REPLY) pingReplyWaiting = false;
        bool sent = false;
        Framing::SendResult result = Framing::SendResult::Sent;
        if (sending) {
            MutexLock lock(sendLock);
            // A direct send that failed has said why already.
            if (!sendBroken.load()) {
                result = framing->sendMsg(message, more);
                sent = result == Framing::SendResult::Sent;
            }
        }
        // Counted down once it is out, so a direct send never overtakes it.
        --txPending;
        if (sending && !sent) {
            sending = false;
            if (result != Framing::SendResult::Sent) onSendFailed(result);
        }
    }
}

bool Connection::serverPingDue(std::chrono::steady_clock::time_point loginDue) {
    const auto now = std::chrono::steady_clock::now();
    if ((state.load() & CONNECTION_STATE_LOGGED_IN) == 0 && now >= loginDue) {
        wxLogInfo("No login within %d s, shutting down connection %u...", 3 * std::max(pingTimeout, 1),
                  static_cast<unsigned>(connectionId));
        bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
        return false;
    }
    // Messages the consumer thread has not taken yet, or one the reader
    // holds while it waits for room: the client is behind, the server is
    // not silent.
    if (rxQueue.size() == 0 && !rxShare->waiting()) {
        const std::chrono::steady_clock::time_point received{
            std::chrono::steady_clock::duration(lastReceive.load(std::memory_order_relaxed))};
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - received).count();
        if (silent >= pingTimeout) {
            wxLogInfo("Server ping timeout, shutting down connection %u...", static_cast<unsigned>(connectionId));
            bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
            return false;
        }
    }
    if (MessageBuffer ping = allocMessage(MSG_PING, 0)) queueMessage(std::move(ping));
    return true;
}

void Connection::onSendFailed(Framing::SendResult result) {
    if (result == Framing::SendResult::TooBig) error = true;
    if (sendBroken.exchange(true)) return;
    if (result == Framing::SendResult::Stalled) {
        // Its pings would keep the ping time-out away for ever.
        wxLogInfo("Server stopped reading for %d seconds, shutting down connection %u...",
                  static_cast<int>(sendStallLimit.count()), static_cast<unsigned>(connectionId));
        bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
    }
    // Nothing more can go out: end the reading side too.
    framing->close();
}

bool Connection::beginDirectSend() {
    MutexLock lock(directLock);
    if (!directOpen) return false;
    ++directSenders;
    return true;
}

void Connection::endDirectSend() {
    MutexLock lock(directLock);
    if (--directSenders == 0) directIdle.notifyAll();
}

void Connection::sendDirect(MessageBuffer message) {
    // Every direct message goes through the thread's batch, with its
    // registration; a batch of one leaves at once.
    DirectSendScope::State& scope = DirectSendScope::state();
    if (scope.connection && scope.connection != this) DirectSendScope::flush();
    scope.connection = this;
    scope.held.push_back(std::move(message));
    if (!scope.hold || scope.held.size() >= DirectSendScope::maxHeld) DirectSendScope::flush();
}

void Connection::sendHeld(std::vector<MessageBuffer>& messages) {
    if (txPending.load() == 0 && !sendBroken.load()) {
        // Never waits for the transmit thread's send: it queues behind it.
        if (sendLock.try_lock()) {
            Framing::SendResult result = Framing::SendResult::Sent;
            if (txPending.load() == 0 && !sendBroken.load())
                result = framing->sendMsgs(messages.data(), messages.size());
            sendLock.unlock();
            if (result != Framing::SendResult::Sent) onSendFailed(result);
        }
    }
    // What did not go out queues in order, behind what waits (a failed
    // send's messages go nowhere).
    for (MessageBuffer& message : messages)
        if (message && !sendBroken.load()) queueMessage(std::move(message));
    const size_t count = messages.size();
    messages.clear();
    for (size_t i = 0; i < count; ++i) endDirectSend();
}

void Connection::readerThreadRoutine() {
    // Looked up until it exists; the close joins this thread before it
    // deletes the handler.
    ProtocolHandler* handler = nullptr;
    while (!framing->readingStopped()) {
        MessageBuffer message = framing->readMsg();
        if (!message) break;
        const wire::UsbAnswer kind = wire::usbAnswerKind(msgType(message.get()));
        if (kind != wire::UsbAnswer::none) {
            if (!handler) {
                MutexLock lock(handlerWaitLock);
                handler = protocolHandler;
            }
            DriverQueue* const driver = clientDriverRef ? clientDriverRef->load() : nullptr;
            if (handler && kind != wire::UsbAnswer::queued) {
                // Straight on towards the kernel: every thread hand-over
                // costs each USB request.
                touchLastReceive();
                handler->receive(std::move(message));
                continue;
            }
            if (handler && driver) {
                // Into the driver's queue, counted until its transmit thread
                // is done with it; past the connection's part, dropped.
                touchLastReceive();
                const size_t weight = MessageWeight()(message);
                if (DriverBacklog::Place place = driverBacklog->reserve(weight)) {
                    framing->handOver(weight);
                    driver->queueAnswer(std::move(message), connectionId, std::move(place));
                } else {
                    handler->answerNotQueued(message.get(), driverBacklog->stats().items);
                }
                continue;
            }
        }
        // Waits while the consumer is behind; the socket is not read
        // meanwhile, so TCP holds the server back. The message stays counted
        // all the way: the queue carries the frame's count on.
        framing->handOver(MessageWeight()(message));
        rxQueue.pushWait(std::move(message));
    }
    if (framing->readingStopped()) return;  // the close stopped it
    // The server closed or reset the stream, or it broke: nothing more
    // comes, so no device may stay attached to it. What was read and not
    // handled yet goes now, as the close would drop it, so a lend that came
    // with the end attaches nothing.
    dropReceived();
    bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
}

Connection::HeldWhileHandled::HeldWhileHandled(SharedBudget::Account& account, size_t bytes) : account(account) {
    // An event made of the message counts only what it holds beyond it.
    account.lend(bytes);
}

Connection::HeldWhileHandled::~HeldWhileHandled() { account.endLoan(); }

void Connection::touchLastReceive() {
    lastReceive.store(os::coarseNow().time_since_epoch().count(), std::memory_order_relaxed);
}

void Connection::consumerThreadRoutine() {
    bool loginAckHandled = false;
    // Made by the main thread while this thread waits for it; deleted only
    // by the close after this thread has been joined.
    ProtocolHandler* handler = nullptr;
    for (;;) {
        MessageBuffer message = rxQueue.pop();
        if (!message) break;
        // Counted until handled (the queue handed its count over): what a
        // handler decodes from it is counted once it waits for the main
        // thread.
        const HeldWhileHandled counted(*rxShare, MessageWeight()(message));
        touchLastReceive();
        const uint8_t type = msgType(message.get());
        if (type == MSG_SERVER_PING) {
            // The answer already waiting answers this ping too.
            if (pingReplyWaiting.exchange(true)) continue;
            MessageBuffer reply = wire::buildServerPingReply(static_cast<uint32_t>(time(nullptr)));
            if (!reply || !queueMessage(std::move(reply))) pingReplyWaiting = false;
            continue;
        }
        if (type == MSG_PING_REPLY) continue;
        if (handler) {
            // Once dropped (closing), nobody needs them.
            if (!handler->discarded()) handler->receive(std::move(message));
            continue;
        }
        if (type != MSG_LOGIN_ACK || loginAckHandled) continue;
        loginAckHandled = true;
        // Its wait for the handler ends when the close begins. A refused
        // acknowledgement leaves the connection not logged in.
        handler = bindToProtocolHandler(message.get());
        if (handler) {
            peerLog->loggedIn();
            state.fetch_or(CONNECTION_STATE_LOGGED_IN);
            framing->loggedIn();
            postConnectionEvent();
        }
    }
}

ProtocolHandler* Connection::bindToProtocolHandler(const uint8_t* m) {
    const wire::LoginAckView ack(m, msgLength(m));
    if (!ack.hasProtocolVersion()) {
        wxLogError("Connection %d: login acknowledgement without payload dropped", connectionId);
        return nullptr;
    }
    const uint8_t version = ack.protocolVersion();
    if (version != wire::protocolVersion) {
        wxLogError(
            "Protocol version %d is not handled. You need to upgrade your client AND server. Please visit %s to "
            "download",
            version, downloadAddress);
        return nullptr;
    }
    if (!ack) {
        wxLogError("Connection %d: login acknowledgement of %u bytes is shorter than its %u-byte layout, dropped",
                   connectionId, ack.payloadLength(), wire::loginAck::fixedPayload);
        return nullptr;
    }
    // A server reached through the rendezvous must be the one asked for: the
    // path alone proves nothing about who answers on it.
    if (framing->transportId != std::array<uint8_t, 16>{} &&
        (!ack.hasTetherly() || ack.tetherlyId() != framing->transportId)) {
        wxLogError(
            "Connection %d: the server's login acknowledgement names another Tetherly id than the one asked "
            "for, closing",
            connectionId);
        bus::postExtraLong(EVT_CLOSE_CONNECTION, connectionId);
        return nullptr;
    }
    protocolVersion = version;
    {
        MutexLock lock(infoLock);
        info.serverSerial = ack.serverSerial();
        const wxString name = ack.serverName();
        if (!name.empty()) info.serverName = name;
        info.uuid = ack.uuid();
        info.serverMajor = ack.serverMajor();
        info.serverMinor = ack.serverMinor();
        info.serverRevision = ack.serverRevision();
        // Optional blocks, in order, each while the message reaches it.
        if (ack.hasRemoteAdmin()) info.remoteAdmin = ack.remoteAdmin();
        if (ack.hasHostname()) info.hostname = ack.hostname();
        if (ack.hasInterfaceName()) info.interfaceName = ack.interfaceName();
        if (ack.hasTetherly()) {
            info.tetherlyAvailable = ack.tetherlyAvailable();
            info.tetherlyEnabled = ack.tetherlyEnabled();
            info.tetherlyId = ack.tetherlyId();
        }
        if (ack.hasTetherlyAuthorization()) {
            info.tetherlyPin = ack.tetherlyPin();
            info.tetherlyAuthorized = ack.tetherlyAuthorized();
        }
        if (ack.hasUaspSupported()) info.uaspSupported = ack.uaspSupported();
    }
    MutexLock lock(handlerWaitLock);
    bus::postExtraLong(EVT_BIND_PROTOCOL_HANDLER, connectionId);
    while (!protocolHandler && !closeRequested) handlerCreated.wait(handlerWaitLock);
    return protocolHandler;
}

void Connection::requestClose() {
    {
        MutexLock lock(handlerWaitLock);
        if (closeRequested) return;  // a close runs at most once
        closeRequested = true;       // from now on no request reaches the handler
    }
    handlerCreated.notifyAll();
    // Nothing the server sent is handled from now on, and the main thread
    // skips what it has not handled yet.
    dropReceived();
    if (!closeThread.start("kx-conn-close", [this](WorkerThread&) {
            const peerlog::Scope logScope(peerLog);
            closeThreadRoutine();
        })) {
        // Closed here instead: a connection that is never closed would keep
        // its descriptors and hold up the shutdown. Its threads are told to
        // stop first, so this wait is bounded as the destructor's is.
        const int err = errno;
        wxLogError("Connection %u: cannot start its close thread, error %d (%s), closing on the main thread",
                   static_cast<unsigned>(connectionId), err, wxString(std::strerror(err)));
        closeThreadRoutine();
    }
}

void Connection::dropReceived() {
    rxQueue.clear();
    MutexLock lock(handlerWaitLock);
    if (protocolHandler) protocolHandler->discard();
}

// Runs once: from the close thread, or from the destructor when no close
// ran; never two at a time.
void Connection::closeThreadRoutine() {
    if (state.load() == CONNECTION_STATE_CLOSED) return;
    // Shut the stream first, so a connect in progress gives up; a failed
    // one waiting to ask for the close stops waiting. Joined, it has started
    // all it was going to start.
    framing->close();
    connectThread.stopAndJoin();
    // Again: a connect that ended as the first close came may have kept its
    // stream.
    framing->close();
    {
        // The close woke any direct sender; none may begin from here on.
        MutexLock lock(directLock);
        directOpen = false;
        while (directSenders != 0) directIdle.wait(directLock);
    }
    // The threads joined below may wait for room in a queue, or for the main
    // thread to handle events; from here on nothing waits for a consumer.
    dropReceived();
    rxShare->open();
    rxQueue.open();
    {
        MutexLock lock(handlerWaitLock);
        if (protocolHandler) protocolHandler->unblock();
    }
    framing->stopReading();
    readerThread.join();
    // What the reader handed on as it ended goes too. The end is for good:
    // the main thread's drop of what connections received (at the exit) may
    // run meanwhile, and would take an end marker away with the rest.
    rxQueue.clear();
    rxQueue.end();
    consumerThread.join();
    queueMessage(nullptr);
    txThread.join();
    ProtocolHandler* handler;
    {
        MutexLock waitLock(handlerWaitLock);
        handler = protocolHandler;
        protocolHandler = nullptr;
    }
    delete handler;
    framing->finish();
    framing->freeBuffers();
    state = CONNECTION_STATE_CLOSED;
    // The manager deletes the connection on this event: nothing here may
    // touch it afterwards.
    postConnectionEvent();
}

void Connection::serverConfigChanged(const ServerConfigChangedEvent& changed) {
    {
        MutexLock lock(infoLock);
        info.serverName = changed.serverName;
        info.tetherlyAvailable = changed.tetherlyAvailable;
        info.tetherlyEnabled = changed.tetherlyEnabled;
        info.tetherlyAuthorized = changed.tetherlyAuthorized;
        info.tetherlyId = changed.tetherlyId;
    }
    postConnectionEvent();
}

void Connection::setDebugLevel(const SetDebugLevelPayload& level) {
    if (MessageBuffer m = wire::buildSetDebugLevel(level.level, level.text)) queueMessage(std::move(m));
}

ProtocolHandler* Connection::requestHandler() {
    MutexLock lock(handlerWaitLock);
    return closeRequested ? nullptr : protocolHandler;
}

void Connection::createProtocolHandler() {
    {
        MutexLock lock(handlerWaitLock);
        // Never for a connection whose close has begun.
        if (protocolHandler || closeRequested) return;
        protocolHandler = new ProtocolHandler(*this, clientDriverRef);
        framing->readAsLoggedIn();
        if (MessageBuffer ready = allocMessage(MSG_PROTOCOL_READY, 0)) queueMessage(std::move(ready));
    }
    handlerCreated.notifyAll();
}

const std::shared_ptr<SharedBudget>& Connection::receiveBudget() {
    // Once a burst is over, the heap it left goes back to the system: the
    // allocator keeps large free blocks for the next one otherwise, and a
    // flood from many servers leaves hundreds of megabytes behind.
    static const std::shared_ptr<SharedBudget> budget =
        std::make_shared<SharedBudget>(receiveBudgetBytes, [] { os::releaseFreeHeap(); });
    return budget;
}

Connection::Backlog Connection::backlog() {
    Backlog b;
    b.transmit = txQueue.stats();
    b.receive = rxQueue.stats();
    b.held = rxShare->held();
    b.readerWaitsShared = rxShare->waiting();
    b.driver = driverBacklog->stats();
    MutexLock lock(handlerWaitLock);
    if (protocolHandler) b.events = protocolHandler->eventStats();
    return b;
}

ServerInfo Connection::serverInfo() const {
    MutexLock lock(infoLock);
    return info;
}

void Connection::serverVersion(uint8_t& major, uint8_t& minor, uint8_t& revision) const {
    MutexLock lock(infoLock);
    major = info.serverMajor;
    minor = info.serverMinor;
    revision = info.serverRevision;
}

void Connection::postConnectionEvent() {
    ConnectionEvent ev;
    {
        MutexLock lock(infoLock);
        ev.serverName = info.serverName;
        ev.interfaceName = info.interfaceName;
        ev.hostname = info.hostname;
        ev.serverSerial = info.serverSerial;
        ev.serverMajor = info.serverMajor;
        ev.serverMinor = info.serverMinor;
        ev.serverRevision = info.serverRevision;
        ev.remoteAdmin = info.remoteAdmin;
        ev.uuid = info.uuid;
        ev.tetherlyAvailable = info.tetherlyAvailable;
        ev.tetherlyEnabled = info.tetherlyEnabled;
        ev.tetherlyId = info.tetherlyId;
        ev.tetherlyPin = info.tetherlyPin;
        ev.tetherlyAuthorized = info.tetherlyAuthorized;
    }
    ev.host = framing->host;
    ev.port = framing->port;
    ev.secure = framing->secure;
    ev.transportId = framing->transportId;
    ev.error = error.load();
    ev.connectionId = connectionId;
    ev.state = state.load();
    ev.connectedTime = connectedTime.load();
    bus::post(EVT_CONNECTION_STATE, ev);
}
