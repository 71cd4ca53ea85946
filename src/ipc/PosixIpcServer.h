// The local command transports: a stream socket in /tmp/kxclient_ipc (one
// request per connection, ended by 0x04) and a request/response FIFO pair.
// Both are for the client's own user, root, and the members of the group
// named by "/General/IpcGroup".
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ipc/IpcServer.h"
#include "os/Acceptor.h"
#include "os/Fd.h"
#include "os/Socket.h"
#include "os/Waker.h"

class PosixIpcServer : public IpcServer {
public:
    explicit PosixIpcServer(CommandHost& app);
    ~PosixIpcServer() override;

    bool start() override;
    void stop() override;

    // Limits of one request.
    static constexpr size_t maxSocketRequest = 64 * 1024;
    static constexpr size_t maxFifoLine = 1023;
    // Socket callers served at once, each on a thread of its own. A caller
    // gets one only once its whole request is in: until then the accepting
    // thread reads it, with the others, without a thread.
    static constexpr size_t maxHandlers = 8;
    // Callers served whose requests are still being read; beyond it the
    // oldest is dropped (or, when refused for its size, answered) to make
    // room.
    static constexpr size_t maxCallers = 64;
    // Whole requests waiting for a handler, and so for the main thread;
    // beyond it a request is answered at once that the client is busy.
    static constexpr size_t maxWaiting = 64;
    // Callers refused for who they are, answered at accept, whose request is
    // still drained so that they read the answer rather than a broken pipe;
    // beyond it the oldest is closed. They take no place of the others.
    static constexpr size_t maxRefused = 64;
    // Replies the accepting thread sends once their handlers have gone, so
    // that a caller reading slowly holds no handler: at most this many at
    // once, holding at most maxSendingBytes (a document shared by several
    // counts once). Beyond either, a handler sends its reply itself.
    static constexpr size_t maxSending = 64;
    static constexpr size_t maxSendingBytes = size_t{48} << 20;
    // The answer to a request beyond maxWaiting.
    static constexpr const char* busyReply = "ERROR: Too many requests waiting, try again later";

private:
    struct Caller;
    struct Request {
        os::Fd socket;
        std::string text;
    };

    void connectionThreadRoutine(WorkerThread& self);         // FIFO reader
    void afLocalConnectionThreadRoutine(WorkerThread& self);  // socket acceptor
    // Takes an accepted caller in: one it serves into `callers`, making room
    // when they fill their places; one it refuses is answered at once and
    // goes into `refused`.
    void admit(std::deque<Caller>& callers, std::deque<Caller>& refused, os::Fd connection);
    // The listening socket at the socket path; false when there is none.
    bool listenAtSocketPath();
    bool startHandler(Request request);
    void afSocketHandlerThreadRoutine(Request request, WorkerThread& self);  // one socket request

    // A reply being sent by the accepting thread.
    struct Outgoing {
        os::Fd socket;
        ReplyBytes bytes;
        size_t sent = 0;
        std::chrono::steady_clock::time_point deadline;
    };
    // Hands the rest of a reply to the accepting thread; false when that
    // would pass maxSending or maxSendingBytes.
    bool handOver(Outgoing& reply) EXCLUDES(sendingMutex);
    // Sends what the sockets take now; drops the replies that are done, failed
    // or past their deadline (`upTo`: those that were watched).
    void sendReplies(const std::vector<pollfd>& watched, size_t firstSlot,
                     const std::vector<std::list<Outgoing>::iterator>& upTo) EXCLUDES(sendingMutex);
    bool peerAllowed(const os::PeerCredentials& peer) const;
    bool prepareSocketDirectory();
    // A file this server made, by identity, so that it removes only that one.
    struct CreatedFile {
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = false;
        static CreatedFile at(const char* path);
        void remove(const char* path);
    };
    bool makeFifo(const char* path, const char* what, CreatedFile& created);
    // Joins the handlers that are done; the number still running.
    size_t reapFinishedHandlers() EXCLUDES(handlersMutex);
    void serveFifoRequests(int requestFd, WorkerThread& self);
    // False when nobody opened the response FIFO to take the answer.
    bool answerFifo(const std::string& bytes, WorkerThread& self);

    WorkerThread socketThread;
    os::Waker handlerEnded;  // wakes the acceptor when a place is free or a reply is handed over
    os::Acceptor acceptor;   // listens from start to stop
    CreatedFile socketFile, requestFifo, responseFifo;
    gid_t ipcGroup = static_cast<gid_t>(-1);  // -1: no group is admitted
    std::string ipcGroupName;

    struct Handler {
        WorkerThread thread;
        std::atomic<bool> finished{false};
    };
    Mutex handlersMutex;
    std::list<std::unique_ptr<Handler>> handlers GUARDED_BY(handlersMutex);
    // Added by handlers, sent and removed by the accepting thread alone.
    Mutex sendingMutex;
    std::list<Outgoing> sending GUARDED_BY(sendingMutex);
};
