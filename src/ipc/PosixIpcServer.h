// The local command transports: a stream socket in /tmp/kxclient_ipc (one
// request per connection, ended by 0x04) and a request/response FIFO pair.
// Both are for the client's own user, root, and the members of the group
// named by "/General/IpcGroup".
#pragma once

#include <poll.h>
#include <sys/stat.h>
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
    // Replies longer than their socket takes at once are sent by the
    // accepting thread, never by a handler, so that a caller reading slowly
    // or not at all holds no handler: at most this many at once, holding at
    // most maxSendingBytes (a document shared by several counts once); a
    // caller that is neither root nor the client's own user (a member of the
    // IPC group) holds at most a quarter of either for its user. Beyond
    // them such a reply is answered busyReply at once.
    static constexpr size_t maxSending = 64;
    static constexpr size_t maxSendingBytes = size_t{48} << 20;
    static constexpr size_t maxSendingPerMember = maxSending / 4;
    static constexpr size_t maxSendingBytesPerMember = maxSendingBytes / 4;
    // How long a caller has to read its reply, unless "/General/IpcReplyTimeout"
    // says otherwise (seconds, 1 to maxReplySeconds). A reply not read whole by
    // then is cut: the connection ends in a reset, never in an orderly end,
    // so the caller cannot take what it got for the whole reply. So is a
    // reply still being sent when the client stops.
    static constexpr int defaultReplySeconds = 10;
    static constexpr int maxReplySeconds = 3600;
    // The end of a FIFO reply that was cut short, in place of what the
    // requester had not read (a pipe has no reset).
    static constexpr const char* fifoCutMark = "\nERROR: Reply cut short\n";
    // The answer to a request beyond maxWaiting.
    static constexpr const char* busyReply = "ERROR: Too many requests waiting, try again later";

private:
    struct Caller;
    struct Request {
        os::Fd socket;
        std::string text;
        uid_t uid = 0;  // the caller's, as it connected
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
        uid_t uid = 0;  // charged to this caller's user
    };
    // Hands the rest of a reply to the accepting thread; false, the reply
    // left with the caller, when that would pass maxSending or
    // maxSendingBytes, or the caller's user's share of them.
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
    // Replaces what the requester has not read of a reply cut short on the
    // response FIFO (`out`, the FIFO `pipe`) with fifoCutMark.
    static void markFifoCut(int out, const struct stat& pipe);

    WorkerThread socketThread;
    os::Waker handlerEnded;  // wakes the acceptor when a place is free or a reply is handed over
    os::Acceptor acceptor;   // listens from start to stop
    CreatedFile socketFile, requestFifo, responseFifo;
    gid_t ipcGroup = static_cast<gid_t>(-1);  // -1: no group is admitted
    std::string ipcGroupName;
    std::chrono::seconds replyDeadline{defaultReplySeconds};  // set by start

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
