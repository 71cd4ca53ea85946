#include "ipc/PosixIpcServer.h"
#include "base/SettingKeys.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "ipc/CommandHost.h"
#include "ipc/ControlClient.h"
#include "ipc/InstanceLock.h"
#include "ipc/IpcPaths.h"
#include "ipc/Utf8Text.h"
#include "os/Acceptor.h"
#include "os/Local.h"
#include "os/Socket.h"

namespace {

wxString errorText(int err) { return wxString(std::strerror(err)); }

std::string socketPath() { return std::string(ipcSocketDir) + "/socket"; }

using Clock = std::chrono::steady_clock;

// Longest a caller may take to send its request or read its reply.
constexpr auto requestDeadline = std::chrono::seconds(10);
// A refused caller is answered once it has sent its request's end, stopped
// sending for this long, or sent more than a request may hold.
constexpr auto refusalQuiet = std::chrono::seconds(1);
constexpr size_t refusalDrainLimit = 16 * PosixIpcServer::maxSocketRequest;
const char* const accessDenied = "ERROR: Access denied";
const char* const requestTooLong = "ERROR: Request too long";

}  // namespace

PosixIpcServer::PosixIpcServer(CommandHost& app) : IpcServer(app) {}

PosixIpcServer::~PosixIpcServer() { stop(); }

bool PosixIpcServer::prepareSocketDirectory() {
    wxString problem;
    std::vector<wxString> removed;
    const bool ok = prepareIpcDirectory(ipcSocketDir, problem, &removed);
    for (const wxString& note : removed) wxLogMessage("%s", note);
    if (!ok) wxLogError("%s", problem);
    return ok;
}

PosixIpcServer::CreatedFile PosixIpcServer::CreatedFile::at(const char* path) {
    CreatedFile file;
    struct stat st;
    if (lstat(path, &st) == 0) {
        file.dev = st.st_dev;
        file.ino = st.st_ino;
        file.known = true;
    }
    return file;
}

void PosixIpcServer::CreatedFile::remove(const char* path) {
    // Only the file this server made: what stands there now may be someone
    // else's (a later client's, or one a caller planted).
    struct stat st;
    if (known && lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path);
    known = false;
}

bool PosixIpcServer::makeFifo(const char* path, const char* what, CreatedFile& created) {
    const mode_t mode = ipcGroup == static_cast<gid_t>(-1) ? 0600 : 0660;
    struct stat old;
    if (lstat(path, &old) == 0) {
        if (S_ISFIFO(old.st_mode) && old.st_uid == geteuid()) {
            unlink(path);  // an earlier run's
        } else {
            // Someone else's, or no FIFO: it goes, unfollowed, and is said.
            wxString removed, problem;
            if (!clearIpcPath(path, removed, problem)) {
                wxLogError("%s", problem);
                return false;
            }
            wxLogMessage("%s", removed);
        }
    }
    if (mknod(path, S_IFIFO | mode, 0) != 0) {
        const int err = errno;
        struct stat st;
        // Something we cannot remove stands there (another user's file in
        // the sticky /tmp): only our own FIFO is acceptable.
        if (err != EEXIST || lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
            wxLogError("IPC Server (mknod %s %s) failed, error %lu (%s)", what, path, static_cast<unsigned long>(err),
                       errorText(err));
            return false;
        }
    }
    chmod(path, mode);
    if (ipcGroup != static_cast<gid_t>(-1) && chown(path, static_cast<uid_t>(-1), ipcGroup) != 0) {
        wxLogError("IPC Server cannot give %s to group %s, error %lu (%s)", path, ipcGroupName,
                   static_cast<unsigned long>(errno), errorText(errno));
        return false;
    }
    created = CreatedFile::at(path);
    return true;
}

bool PosixIpcServer::start() {
    const wxString group = app.settings().readString(settingkeys::ipcGroup, wxEmptyString);
    if (!group.empty()) {
        std::vector<char> buffer(16384);
        ::group gr;
        ::group* found = nullptr;
        ipcGroupName = group.utf8_string();
        if (getgrnam_r(ipcGroupName.c_str(), &gr, buffer.data(), buffer.size(), &found) == 0 && found)
            ipcGroup = gr.gr_gid;
        else
            wxLogError("IPC Server: group %s does not exist; only this user and root are served", group);
    }
    if (!prepareSocketDirectory()) return false;
    if (!makeFifo(IpcPaths.requestPath, "server pipe", requestFifo)) return false;
    if (!makeFifo(IpcPaths.responsePath, "server response pipe", responseFifo)) {
        requestFifo.remove(IpcPaths.requestPath);
        return false;
    }

    if (listenAtSocketPath() &&
        !socketThread.start("kx-ipc-socket", [this](WorkerThread& self) { afLocalConnectionThreadRoutine(self); }))
        wxLogError("IPC Server cannot start the AF_LOCAL socket thread, error %lu (%s)",
                   static_cast<unsigned long>(errno), errorText(errno));
    if (acceptor.listening() && !socketThread.running()) {
        acceptor.close();
        socketFile.remove(socketPath().c_str());
    }
    if (!fifoThread.start("kx-ipc-fifo", [this](WorkerThread& self) { connectionThreadRoutine(self); }))
        wxLogError("IPC Server cannot start the server pipe thread, error %lu (%s)", static_cast<unsigned long>(errno),
                   errorText(errno));
    return true;
}

bool PosixIpcServer::listenAtSocketPath() {
    os::Opened socket = os::openLocalStream();
    if (!socket.ok()) {
        const int err = socket.result.error;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", static_cast<unsigned long>(err),
                   errorText(err));
        return false;
    }
    const std::string path = socketPath();
    unlink(path.c_str());  // a leftover: whoever holds the instance lock owns this path
    const os::IoResult bound = os::bindLocal(socket.fd.get(), path);
    if (!bound.ok()) {
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(bound.error),
                   errorText(bound.error));
        return false;
    }
    socketFile = CreatedFile::at(path.c_str());
    // Anyone may connect; who is served is decided per connection.
    int err = chmod(path.c_str(), 0666) != 0 ? errno : 0;
    if (!err) err = os::listenOn(socket.fd.get(), 5).error;
    if (!err) err = acceptor.adopt(std::move(socket.fd)).error;
    if (err) {
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(err),
                   errorText(err));
        socketFile.remove(path.c_str());
        return false;
    }
    return true;
}

void PosixIpcServer::stop() {
    IpcServer::stop();  // unbind, answer what waits
    socketThread.stopAndJoin();
    fifoThread.stopAndJoin();
    // No handler starts any more; those still running end their waits now.
    std::list<std::unique_ptr<Handler>> left;
    {
        MutexLock lock(handlersMutex);
        left.swap(handlers);
    }
    for (auto& h : left) h->thread.requestStop();
    left.clear();  // joins
    if (acceptor.listening()) {
        acceptor.close();
        socketFile.remove(socketPath().c_str());
        rmdir(ipcSocketDir);  // only when empty: the instance lock is removed after this
    }
    requestFifo.remove(IpcPaths.requestPath);
    responseFifo.remove(IpcPaths.responsePath);
}

size_t PosixIpcServer::reapFinishedHandlers() {
    std::list<std::unique_ptr<Handler>> done;  // joined here, outside the lock
    MutexLock lock(handlersMutex);
    for (auto it = handlers.begin(); it != handlers.end();) {
        if ((*it)->finished) {
            done.push_back(std::move(*it));
            it = handlers.erase(it);
        } else {
            ++it;
        }
    }
    return handlers.size();
}

bool PosixIpcServer::peerAllowed(const os::PeerCredentials& peer) const {
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    if (ipcGroup == static_cast<gid_t>(-1)) return false;
    // The groups the calling process has now, supplementary ones included,
    // not what the account database says it could have.
    return std::find(peer.groups.begin(), peer.groups.end(), ipcGroup) != peer.groups.end();
}

// One socket caller while its request is read. The accepting thread reads
// every caller at once, without a thread each, so that one that stops
// sending holds nothing but its descriptor; a handler thread is started only
// for a whole request. A refused caller (by its credentials, or for a request
// over the limit) is still read, and dropped, before the answer, so that a
// caller that is still sending gets the answer rather than a broken pipe.
struct PosixIpcServer::Caller {
    enum class Step { Reading, Ready, Answer, Drop };

    os::Fd socket;
    Clock::time_point deadline;  // requestDeadline after accept
    Clock::time_point answerBy;  // a refusal: quiet for refusalQuiet, at the latest the deadline
    const char* refusal = nullptr;
    bool answered = false;  // the refusal went out already
    std::string request;
    size_t received = 0;

    Caller(os::Fd fd, const char* refused) : socket(std::move(fd)), refusal(refused) {
        const Clock::time_point now = Clock::now();
        deadline = now + requestDeadline;
        answerBy = std::min(deadline, now + refusalQuiet);
    }
    Clock::time_point due() const { return refusal ? answerBy : deadline; }
    Step timedOut() const { return refusal ? Step::Answer : Step::Drop; }

    // Reads what has arrived.
    Step read() {
        char chunk[4096];
        for (;;) {
            const os::IoResult r = os::receive(socket.get(), chunk, sizeof chunk, 0, nullptr, os::noWait);
            if (r.outcome == os::Outcome::TimedOut) return Clock::now() >= due() ? timedOut() : Step::Reading;
            // The caller's side ended, or failed, before the end byte: no
            // request.
            if (!r.ok() || r.done == 0) return refusal ? Step::Answer : Step::Drop;
            const size_t got = r.done;
            received += got;
            const char* end = static_cast<const char*>(std::memchr(chunk, 0x04, got));
            if (!refusal) {
                // Bytes after the end byte are never read as a request.
                request.append(chunk, end ? static_cast<size_t>(end - chunk) : got);
                if (request.size() > PosixIpcServer::maxSocketRequest) {
                    refusal = requestTooLong;
                    request.clear();
                    request.shrink_to_fit();
                }
            }
            if (end) return refusal ? Step::Answer : Step::Ready;
            if (refusal) {
                if (received > refusalDrainLimit) return Step::Answer;  // enough was drained
                answerBy = std::min(deadline, Clock::now() + refusalQuiet);
            }
        }
    }
    // The answer fits any socket buffer: sent without waiting, or not at all.
    void answer() {
        answerNow();
        socket.reset();
    }
    // The refusal, sent while the rest of the request is still drained: the
    // caller reads it and then the end.
    void answerNow() {
        if (answered) return;
        answered = true;
        (void)os::sendAll(socket.get(), refusal, std::strlen(refusal), MSG_DONTWAIT, nullptr, os::noWait);
        (void)os::shutdownSocket(socket.get(), os::Direction::Send);
    }
    // Made room for a newer caller.
    void evict() {
        if (refusal) answer();
        socket.reset();
    }
};

void PosixIpcServer::afLocalConnectionThreadRoutine(WorkerThread& self) {
    std::deque<Caller> callers;  // served: their requests are being read
    std::deque<Caller> refused;  // answered already: their requests are drained
    std::deque<Request> ready;   // whole requests waiting for a handler
    std::vector<pollfd> watched;
    std::vector<std::list<Outgoing>::iterator> outgoing;  // the replies watched
    os::AcceptPause pollShortage;                         // accepting pauses in the acceptor
    Clock::time_point resumeAt{};
    while (!self.stopRequested()) {
        size_t running = reapFinishedHandlers();
        while (!ready.empty() && running < maxHandlers) {
            Request next = std::move(ready.front());
            ready.pop_front();
            if (startHandler(std::move(next))) ++running;
        }
        // Callers are taken whatever waits: beyond the bounds they are
        // answered, not left in the listen queue.
        const Clock::time_point now = Clock::now();
        const bool accepting = now >= resumeAt;
        watched.clear();
        watched.push_back({self.waker().get(), POLLIN, 0});
        watched.push_back({handlerEnded.get(), POLLIN, 0});
        watched.push_back({accepting ? acceptor.fd() : -1, POLLIN, 0});
        // Paused for want of descriptors: look again when the pause ends.
        Clock::time_point wakeAt = now < resumeAt ? resumeAt : Clock::time_point::max();
        for (const std::deque<Caller>* list : {&callers, &refused}) {
            for (const Caller& c : *list) {
                watched.push_back({c.socket.get(), POLLIN, 0});
                wakeAt = std::min(wakeAt, c.due());
            }
        }
        // The replies handed over so far; later ones wake this thread.
        outgoing.clear();
        {
            MutexLock lock(sendingMutex);
            for (auto it = sending.begin(); it != sending.end(); ++it) {
                outgoing.push_back(it);
                watched.push_back({it->socket.get(), POLLOUT, 0});
                wakeAt = std::min(wakeAt, it->deadline);
            }
        }
        // Without wakers (no descriptors left) the stop and the ends of
        // handlers are seen on a short cycle instead.
        const std::chrono::milliseconds cycle(self.waker().valid() && handlerEnded.valid() ? 60000 : 100);
        if (os::waitForAny(watched.data(), watched.size(), std::min(wakeAt, now + cycle)) == os::WaitResult::Failed) {
            const int err = errno;
            if (os::AcceptPause::isShortage(err)) {
                bool began = false;
                const std::chrono::milliseconds wait = pollShortage.next(began);
                if (began)
                    wxLogMessage("IPC Server poll on the AF_LOCAL socket failed, error %lu (%s)",
                                 static_cast<unsigned long>(err), errorText(err));
                os::sleepFor(&self.waker(), wait);
                continue;
            }
            wxLogError("IPC Server poll on the AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(err),
                       errorText(err));
            break;
        }
        if (watched[1].revents) handlerEnded.clear();

        size_t slot = 3;
        const size_t firstSending = 3 + callers.size() + refused.size();
        for (std::deque<Caller>* list : {&callers, &refused}) {
            std::deque<Caller> reading;
            for (Caller& c : *list) {
                const Caller::Step step = watched[slot++].revents   ? c.read()
                                          : Clock::now() >= c.due() ? c.timedOut()
                                                                    : Caller::Step::Reading;
                switch (step) {
                    case Caller::Step::Reading: reading.push_back(std::move(c)); break;
                    case Caller::Step::Ready:
                        if (ready.size() < maxWaiting) {
                            ready.push_back(Request{std::move(c.socket), std::move(c.request)});
                        } else {
                            c.refusal = busyReply;
                            c.answer();
                        }
                        break;
                    case Caller::Step::Answer: c.answer(); break;
                    case Caller::Step::Drop: c.socket.reset(); break;
                }
            }
            list->swap(reading);
        }
        sendReplies(watched, firstSending, outgoing);

        if (accepting && (watched[2].revents & POLLIN)) {
            // A few at a time, so that a crowd at the door does not starve
            // the callers already in.
            for (int i = 0; i < 16; ++i) {
                os::Acceptor::Accepted accepted = acceptor.acceptOne(true);
                if (accepted.connection.valid()) {
                    pollShortage.resumed();
                    admit(callers, refused, std::move(accepted.connection));
                    continue;
                }
                const int err = accepted.error;
                if (accepted.pause.count() > 0) {
                    resumeAt = Clock::now() + accepted.pause;
                    // Once per pause, however often it is tried meanwhile.
                    if (accepted.pauseBegan)
                        wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)",
                                     static_cast<unsigned long>(err), errorText(err));
                } else if (!accepted.passing && err != 0) {
                    wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)",
                                 static_cast<unsigned long>(err), errorText(err));
                }
                break;
            }
        }
    }
    // Nobody is left without a word: whoever is still here hears that the
    // client is going.
    for (Caller& c : callers) {
        if (!c.refusal) c.refusal = stoppingReply;
        c.answer();
    }
    refused.clear();  // answered already
    for (Request& r : ready)
        (void)os::sendAll(r.socket.get(), stoppingReply, std::strlen(stoppingReply), MSG_DONTWAIT, nullptr, os::noWait);
    // Replies not sent whole end with the client.
    MutexLock lock(sendingMutex);
    sending.clear();
}

bool PosixIpcServer::handOver(Outgoing& reply) {
    MutexLock lock(sendingMutex);
    if (sending.size() >= maxSending || stopRequested) return false;
    // Bytes held: each document once, however many callers it goes to.
    size_t held = 0;
    bool shared = false;
    for (auto it = sending.begin(); it != sending.end(); ++it) {
        shared = shared || it->bytes == reply.bytes;
        bool counted = false;
        for (auto before = sending.begin(); before != it && !counted; ++before) counted = before->bytes == it->bytes;
        if (!counted) held += it->bytes->size();
    }
    if (!shared && held + reply.bytes->size() > maxSendingBytes) return false;
    sending.push_back(std::move(reply));
    handlerEnded.wake();
    return true;
}

void PosixIpcServer::sendReplies(const std::vector<pollfd>& watched, size_t firstSlot,
                                 const std::vector<std::list<Outgoing>::iterator>& upTo) {
    const Clock::time_point now = Clock::now();
    MutexLock lock(sendingMutex);
    for (size_t i = 0; i < upTo.size(); ++i) {
        Outgoing& reply = *upTo[i];
        int error = 0;
        if (watched[firstSlot + i].revents) {
            // What the socket takes now, never waiting.
            while (reply.sent < reply.bytes->size() && error == 0) {
                const os::IoResult r = os::sendOnce(reply.socket.get(), reply.bytes->data() + reply.sent,
                                                    reply.bytes->size() - reply.sent, MSG_DONTWAIT);
                if (r.ok() && r.done > 0)
                    reply.sent += r.done;
                else if (r.ok() || (r.error != EAGAIN && r.error != EWOULDBLOCK))
                    error = r.ok() ? EPIPE : r.error;
                else
                    break;
            }
        }
        const bool done = reply.sent == reply.bytes->size();
        if (!done && error == 0 && now < reply.deadline) continue;
        if (!done && error == 0)
            wxLogMessage("Failed to write ipc local response, timed out after %d s",
                         static_cast<int>(requestDeadline.count()));
        else if (!done)
            wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(error),
                         errorText(error));
        sending.erase(upTo[i]);
    }
}

void PosixIpcServer::admit(std::deque<Caller>& callers, std::deque<Caller>& refused, os::Fd connection) {
    // Judged by the credentials it connected with, before it takes a place.
    const os::PeerCredentials peer = os::peerCredentials(connection.get());
    std::deque<Caller>& list = peer.ok() && peerAllowed(peer) ? callers : refused;
    // Bounded: when full, the caller that has been there longest makes room
    // (a caller refused for its request's size is answered early).
    if (list.size() >= (&list == &callers ? maxCallers : maxRefused)) {
        list.front().evict();
        list.pop_front();
    }
    list.emplace_back(std::move(connection), &list == &callers ? nullptr : accessDenied);
    if (&list == &refused) list.back().answerNow();
}

bool PosixIpcServer::startHandler(Request request) {
    auto handler = std::make_unique<Handler>();
    Handler* h = handler.get();
    {
        MutexLock lock(handlersMutex);
        handlers.push_back(std::move(handler));
    }
    // Held by the thread's body from its start; dropped with it when the
    // thread could not be made.
    auto owned = std::make_shared<Request>(std::move(request));
    if (!h->thread.start("kx-ipc-request", [this, owned, h](WorkerThread& self) {
            afSocketHandlerThreadRoutine(std::move(*owned), self);
            h->finished = true;
            handlerEnded.wake();
        })) {
        // The request went with the thread's body: its caller sees the
        // connection close instead of waiting for an answer that never comes.
        const int err = errno;
        h->finished = true;
        wxLogMessage("IPC Server cannot start a thread for a local request, error %lu (%s): connection closed",
                     static_cast<unsigned long>(err), errorText(err));
        return false;
    }
    return true;
}

void PosixIpcServer::afSocketHandlerThreadRoutine(Request request, WorkerThread& self) {
    const ReplyBytes bytes = processRequestShared(decodeUtf8Lenient(request.text.data(), request.text.size()));
    // Sent even when a stop came meanwhile: a reply that fits the socket
    // buffer goes out without waiting.
    const int fd = request.socket.get();
    const os::IoResult first = os::sendOnce(fd, bytes->data(), bytes->size(), MSG_DONTWAIT);
    if (!first.ok() && first.error != EAGAIN && first.error != EWOULDBLOCK) {
        wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(first.error),
                     errorText(first.error));
        return;
    }
    const size_t sent = first.ok() ? first.done : 0;
    if (sent == bytes->size()) return;
    // The rest goes out from the accepting thread: this handler's place is
    // free for the next request however slowly its caller reads.
    Outgoing rest{std::move(request.socket), bytes, sent, Clock::now() + requestDeadline};
    if (handOver(rest)) return;
    // Too much is being sent already: this handler sends it. A caller that
    // does not read cannot hold it for long.
    const os::IoResult more =
        os::sendAll(fd, bytes->data() + sent, bytes->size() - sent, 0, &self.waker(), rest.deadline);
    if (more.outcome == os::Outcome::TimedOut)
        wxLogMessage("Failed to write ipc local response, timed out after %d s",
                     static_cast<int>(requestDeadline.count()));
    else if (more.outcome == os::Outcome::Woken)
        wxLogMessage("Failed to write ipc local response: the server stopped first");
    else if (!more.ok())
        wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(more.error),
                     errorText(more.error));
}

void PosixIpcServer::connectionThreadRoutine(WorkerThread& self) {
    while (!self.stopRequested()) {
        // Not blocking in open: a stop must be able to end this thread.
        const int fd = open(IpcPaths.requestPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", static_cast<unsigned long>(errno),
                       errorText(errno));
            return;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
            wxLogError("IPC Server refuses %s: it is not this user's FIFO", IpcPaths.requestPath);
            close(fd);
            return;
        }
        serveFifoRequests(fd, self);
        close(fd);
    }
}

void PosixIpcServer::serveFifoRequests(int fd, WorkerThread& self) {
    // A requester writes its line in one write, which the pipe keeps whole
    // (a line fits in PIPE_BUF), and one read takes all the pipe holds.
    const int pipeSize = fcntl(fd, F_GETPIPE_SZ);
    std::vector<char> chunk(static_cast<size_t>(std::clamp(pipeSize, 65536, 1 << 20)));
    std::string line;      // the line being read
    bool tooLong = false;  // it passed the limit: the rest of it is read and dropped
    bool carried = false;  // it holds bytes of an earlier read
    auto serve = [&] {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const std::string reply =
            tooLong ? std::string(requestTooLong) : processRequest(decodeUtf8Lenient(line.data(), line.size()));
        line.clear();
        tooLong = false;
        return self.stopRequested() || answerFifo(reply, self);
    };
    for (;;) {
        // Until a writer has come, the FIFO reads as ended but polls as not
        // ready: wait first, then read. Without a waker the stop is seen on
        // a short cycle instead.
        const os::WaitResult wait =
            os::waitFor(fd, POLLIN, &self.waker(), self.waker().valid() ? os::forever : std::chrono::milliseconds(200));
        if (wait == os::WaitResult::TimedOut && !self.stopRequested()) continue;
        if (wait != os::WaitResult::Ready) return;
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // No writer left: a line without a line break ends here; a
            // writer that sent nothing leaves nothing to serve (reopen and
            // wait for the next one).
            if (!line.empty() || tooLong) serve();
            return;
        }
        // Bytes an earlier read left without a line break are a caller's
        // that stopped sending: a later writer's line does not continue them
        // (it would be read as one request), and they hold nobody up.
        if (carried && !tooLong) line.clear();
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[static_cast<size_t>(i)];
            if (c == '\n') {
                // Nobody took the answer: the rest of this read is taken as
                // the same writer's, so a burst of lines cannot hold the
                // reader for the answer wait of every one of them.
                const bool delivered = serve();
                if (self.stopRequested()) return;
                if (!delivered) {
                    line.clear();
                    tooLong = false;
                    break;
                }
            } else if (line.size() < maxFifoLine) {
                line.push_back(c);
            } else {
                tooLong = true;
            }
        }
        carried = !line.empty() || tooLong;
    }
}

bool PosixIpcServer::answerFifo(const std::string& bytes, WorkerThread& self) {
    // The requester opens the response FIFO after writing; it gets a few
    // seconds for that and for reading, never unbounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int out = -1;
    while (out < 0 && !self.stopRequested() && std::chrono::steady_clock::now() < deadline) {
        out = open(IpcPaths.responsePath, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) {
            // ENXIO: the requester has not opened it for reading yet, and
            // a FIFO tells nobody when it does; look again shortly.
            if (errno != ENXIO) break;
            const int err = errno;
            os::sleepFor(&self.waker(), std::chrono::milliseconds(20));
            errno = err;
        }
    }
    if (out < 0) {
        wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", static_cast<unsigned long>(errno),
                     errorText(errno));
        return false;
    }
    struct stat st;
    if (fstat(out, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(out);
        return false;
    }
    size_t written = 0;
    while (written < bytes.size() && !self.stopRequested()) {
        const ssize_t n = write(out, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) break;
        if (os::waitUntil(out, POLLOUT, &self.waker(), deadline) != os::WaitResult::Ready) break;
    }
    if (written < bytes.size())
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                     static_cast<int>(written), static_cast<int>(bytes.size()), static_cast<unsigned long>(errno),
                     errorText(errno));
    close(out);
    return true;
}
