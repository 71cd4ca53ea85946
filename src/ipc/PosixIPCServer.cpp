#include "ipc/PosixIPCServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "ipc/CommandHost.h"
#include "ipc/ControlClient.h"
#include "ipc/InstanceLock.h"
#include "ipc/IpcPaths.h"
#include "ipc/Utf8Text.h"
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
constexpr size_t refusalDrainLimit = 16 * PosixIPCServer::maxSocketRequest;
const char* const accessDenied = "ERROR: Access denied";
const char* const handlerThreadName = "ipc-caller";
const char* const requestTooLong = "ERROR: Request too long";

}  // namespace

PosixIPCServer::PosixIPCServer(CommandHost& app) : IPCServer(app) {}

PosixIPCServer::~PosixIPCServer() { stop(); }

bool PosixIPCServer::prepareSocketDirectory() {
    wxString problem;
    if (prepareIpcDirectory(ipcSocketDir, problem)) return true;
    wxLogError("%s", problem);
    return false;
}

PosixIPCServer::CreatedFile PosixIPCServer::CreatedFile::at(const char* path) {
    CreatedFile file;
    struct stat st;
    if (lstat(path, &st) == 0) {
        file.dev = st.st_dev;
        file.ino = st.st_ino;
        file.known = true;
    }
    return file;
}

void PosixIPCServer::CreatedFile::remove(const char* path) {
    // Only the file this server made: what stands there now may be someone
    // else's (a later client's, or one a caller planted).
    struct stat st;
    if (known && lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path);
    known = false;
}

bool PosixIPCServer::makeFifo(const char* path, const char* what, CreatedFile& created) {
    const mode_t mode = ipcGroup == static_cast<gid_t>(-1) ? 0600 : 0660;
    unlink(path);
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

bool PosixIPCServer::start() {
    const wxString group = app.configReadString("/General/IpcGroup", wxEmptyString);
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

    listenSocket.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenSocket.valid()) {
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", static_cast<unsigned long>(errno),
                   errorText(errno));
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socketPath();
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        unlink(path.c_str());  // a leftover: whoever holds the instance lock owns this path
        if (bind(listenSocket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(errno),
                       errorText(errno));
        } else {
            socketFile = CreatedFile::at(path.c_str());
            // Anyone may connect; who is served is decided per connection.
            if (chmod(path.c_str(), 0666) != 0 || listen(listenSocket.get(), 5) != 0 ||
                !os::setNonBlocking(listenSocket.get(), true))
                wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)",
                           static_cast<unsigned long>(errno), errorText(errno));
            else if (!socketThread.start([this](WorkerThread& self) { afLocalConnectionThreadRoutine(self); }))
                wxLogError("IPC Server cannot start the AF_LOCAL socket thread, error %lu (%s)",
                           static_cast<unsigned long>(errno), errorText(errno));
        }
        if (!socketThread.running()) {
            listenSocket.reset();
            socketFile.remove(path.c_str());
        }
    }
    if (!fifoThread.start([this](WorkerThread& self) { connectionThreadRoutine(self); }))
        wxLogError("IPC Server cannot start the server pipe thread, error %lu (%s)", static_cast<unsigned long>(errno),
                   errorText(errno));
    return true;
}

void PosixIPCServer::stop() {
    IPCServer::stop();  // unbind, answer what waits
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
    if (listenSocket.valid()) {
        listenSocket.reset();
        socketFile.remove(socketPath().c_str());
        rmdir(ipcSocketDir);  // only when empty: the instance lock is removed after this
    }
    requestFifo.remove(IpcPaths.requestPath);
    responseFifo.remove(IpcPaths.responsePath);
}

size_t PosixIPCServer::reapFinishedHandlers() {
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

bool PosixIPCServer::peerAllowed(const os::PeerCredentials& peer) const {
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    if (ipcGroup == static_cast<gid_t>(-1)) return false;
    // The groups the calling process has now, supplementary ones included,
    // not what the account database says it could have.
    return std::find(peer.groups.begin(), peer.groups.end(), ipcGroup) != peer.groups.end();
}

// A caller refused by its credentials. Its request is still read (and
// dropped) before the answer, so that a caller that is still sending gets the
// answer rather than a broken pipe; the accepting thread does this for all of
// them at once, without a thread each.
struct PosixIPCServer::Refusal {
    os::Fd socket;
    Clock::time_point answerBy;  // quiet for refusalQuiet, at the latest requestDeadline after accept
    Clock::time_point deadline;
    size_t drained = 0;

    // Reads what has arrived; true when it is time to answer.
    bool drain() {
        char chunk[4096];
        for (;;) {
            const ssize_t got = recv(socket.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (got <= 0) return true;  // the caller's side ended, or failed
            drained += static_cast<size_t>(got);
            if (std::memchr(chunk, 0x04, static_cast<size_t>(got)) || drained > refusalDrainLimit) return true;
            answerBy = std::min(deadline, Clock::now() + refusalQuiet);
        }
    }
    // The answer fits any socket buffer: sent without waiting, or not at all.
    void answer() {
        send(socket.get(), accessDenied, std::strlen(accessDenied), MSG_NOSIGNAL | MSG_DONTWAIT);
        socket.reset();
    }
};

void PosixIPCServer::afLocalConnectionThreadRoutine(WorkerThread& self) {
    std::deque<Refusal> refusals;
    std::vector<pollfd> watched;
    while (!self.stopRequested()) {
        // At the cap, callers wait in the listen queue until a handler ends
        // (which wakes this thread).
        const bool accepting = reapFinishedHandlers() < maxHandlers;
        watched.clear();
        watched.push_back({self.waker().get(), POLLIN, 0});
        watched.push_back({handlerEnded.get(), POLLIN, 0});
        watched.push_back({accepting ? listenSocket.get() : -1, POLLIN, 0});
        Clock::time_point nextAnswer = Clock::time_point::max();
        for (const Refusal& r : refusals) {
            watched.push_back({r.socket.get(), POLLIN, 0});
            nextAnswer = std::min(nextAnswer, r.answerBy);
        }
        // Without wakers (no descriptors left) the stop and the ends of
        // handlers are seen on a short cycle instead.
        long long timeout = self.waker().valid() && handlerEnded.valid() ? 60000 : 100;
        if (nextAnswer != Clock::time_point::max())
            timeout = std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(nextAnswer - Clock::now()).count(), 0, timeout);
        if (poll(watched.data(), watched.size(), static_cast<int>(timeout)) < 0 && errno != EINTR) {
            wxLogError("IPC Server poll on the AF_LOCAL socket failed, error %lu (%s)",
                       static_cast<unsigned long>(errno), errorText(errno));
            break;
        }
        if (watched[1].revents) handlerEnded.clear();

        std::deque<Refusal> pending;
        for (size_t i = 0; i < refusals.size(); ++i) {
            Refusal& r = refusals[i];
            if ((watched[i + 3].revents && r.drain()) || Clock::now() >= r.answerBy)
                r.answer();
            else
                pending.push_back(std::move(r));
        }
        refusals.swap(pending);

        if (accepting && (watched[2].revents & POLLIN)) acceptOne(refusals);
    }
    for (Refusal& r : refusals) r.answer();
}

void PosixIPCServer::acceptOne(std::deque<Refusal>& refusals) {
    os::Fd connection(accept4(listenSocket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)",
                         static_cast<unsigned long>(errno), errorText(errno));
        return;
    }
    const std::optional<os::PeerCredentials> peer = os::peerCredentials(connection.get());
    if (!peer || !peerAllowed(*peer)) {
        // Bounded: under a flood the oldest refusal is answered early.
        if (refusals.size() >= maxRefusals) {
            refusals.front().answer();
            refusals.pop_front();
        }
        const Clock::time_point now = Clock::now();
        refusals.push_back(Refusal{std::move(connection), now + refusalQuiet, now + requestDeadline});
        return;
    }
    auto handler = std::make_unique<Handler>();
    Handler* h = handler.get();
    {
        MutexLock lock(handlersMutex);
        handlers.push_back(std::move(handler));
    }
    const int fd = connection.release();
    if (!h->thread.start([this, fd, h](WorkerThread& self) {
            pthread_setname_np(pthread_self(), handlerThreadName);  // to tell them apart in ps and /proc
            afSocketHandlerThreadRoutine(os::Fd(fd), self);
            h->finished = true;
            handlerEnded.wake();
        })) {
        // The caller is not left waiting for an answer that never comes.
        const int err = errno;
        os::closeFd(fd);
        h->finished = true;
        wxLogMessage("IPC Server cannot start a thread for a local request, error %lu (%s): connection closed",
                     static_cast<unsigned long>(err), errorText(err));
    }
}

void PosixIPCServer::afSocketHandlerThreadRoutine(os::Fd socket, WorkerThread& self) {
    const os::Waker& waker = self.waker();
    // A caller that stops sending or reading, or trickles, cannot hold this
    // thread for long; a stop ends its waits at once.
    const os::Deadline deadline = Clock::now() + requestDeadline;
    const int fd = socket.get();
    // A request over the limit is still read to its end (boundedly) before
    // the refusal, so that a caller that is still sending gets the answer.
    const char* refusal = nullptr;
    std::string request;
    size_t received = 0;
    bool complete = false;
    char chunk[4096];
    while (!complete) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Once refused, a caller that goes quiet is answered.
            const os::Deadline until = refusal ? std::min(deadline, Clock::now() + refusalQuiet) : deadline;
            const os::WaitResult wait = os::waitUntil(fd, POLLIN, &waker, until);
            if (wait == os::WaitResult::Ready) continue;
            if (refusal && wait == os::WaitResult::TimedOut) break;
            return;  // stop, time-out or failure: no request
        }
        if (got <= 0) {
            if (refusal) break;
            return;  // end of stream or error before the end byte: no request
        }
        received += static_cast<size_t>(got);
        const char* end = static_cast<const char*>(std::memchr(chunk, 0x04, static_cast<size_t>(got)));
        complete = end != nullptr;
        if (!refusal) request.append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(got));
        if (!refusal && request.size() > maxSocketRequest) {
            refusal = requestTooLong;
            request.clear();
            request.shrink_to_fit();
        }
        if (refusal && received > refusalDrainLimit) break;  // enough was drained
    }
    if (refusal) {
        os::sendAll(fd, refusal, std::strlen(refusal), 0, &waker, Clock::now() + std::chrono::seconds(1));
        return;
    }
    const wxString reply = processRequest(decodeUtf8Lenient(request.data(), request.size()));
    const wxScopedCharBuffer bytes = reply.utf8_str();
    // Sent even when a stop came meanwhile: a reply that fits the socket
    // buffer goes out without waiting.
    const os::IoResult sent =
        os::sendAll(fd, bytes.data(), bytes.length(), 0, &waker, Clock::now() + requestDeadline);
    if (!sent.ok())
        wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(sent.error),
                     errorText(sent.error));
}

void PosixIPCServer::connectionThreadRoutine(WorkerThread& self) {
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
        serveFifoRequest(fd, self);
        close(fd);
    }
}

void PosixIPCServer::serveFifoRequest(int fd, WorkerThread& self) {
    std::string line;
    bool tooLong = false, sawData = false;
    for (;;) {
        // Until a writer has come, the FIFO reads as ended but polls as not
        // ready: wait first, then read. Without a waker the stop is seen on
        // a short cycle instead.
        const os::WaitResult wait = os::waitFor(fd, POLLIN, &self.waker(),
                                                self.waker().valid() ? os::forever : std::chrono::milliseconds(200));
        if (wait == os::WaitResult::TimedOut && !self.stopRequested()) continue;
        if (wait != os::WaitResult::Ready) return;
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // No writer left: a line without a line break ends here; a
            // writer that sent nothing leaves nothing to serve (reopen and
            // wait for the next one).
            if (!sawData) return;
            break;
        }
        sawData = true;
        if (c == '\n') break;
        if (line.size() < maxFifoLine)
            line.push_back(c);
        else
            tooLong = true;  // the rest of the line is read and dropped
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const wxString reply =
        tooLong ? wxString(requestTooLong) : processRequest(decodeUtf8Lenient(line.data(), line.size()));
    if (self.stopRequested()) return;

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
        return;
    }
    struct stat st;
    if (fstat(out, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(out);
        return;
    }
    const wxScopedCharBuffer bytes = reply.utf8_str();
    size_t written = 0;
    while (written < bytes.length() && !self.stopRequested()) {
        const ssize_t n = write(out, bytes.data() + written, bytes.length() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) break;
        if (os::waitUntil(out, POLLOUT, &self.waker(), deadline) != os::WaitResult::Ready) break;
    }
    if (written < bytes.length())
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                     static_cast<int>(written), static_cast<int>(bytes.length()), static_cast<unsigned long>(errno),
                     errorText(errno));
    close(out);
}
