#include "ipc/PosixIPCServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/LocalApplication.h"
#include "ipc/ControlClient.h"
#include "ipc/InstanceLock.h"
#include "ipc/IpcPaths.h"
#include "ipc/Utf8Text.h"

namespace {

wxString errorText(int err) { return wxString(std::strerror(err)); }

std::string socketPath() { return std::string(ipcSocketDir) + "/socket"; }

// Longest a caller may take to send its request or read its reply.
constexpr auto requestDeadline = std::chrono::seconds(10);

// Sends everything or gives up (peer gone, or not reading in time).
bool sendAll(int fd, const char* data, size_t length,
             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + requestDeadline) {
    while (length > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool userInGroup(uid_t uid, gid_t primary, gid_t group) {
    if (primary == group) return true;
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
    return false;
}

}  // namespace

PosixIPCServer::PosixIPCServer(LocalApplication& app) : IPCServer(app) {}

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

    listenSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", static_cast<unsigned long>(errno),
                   errorText(errno));
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socketPath();
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        unlink(path.c_str());
        if (bind(listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(errno),
                       errorText(errno));
        } else {
            socketFile = CreatedFile::at(path.c_str());
            // Anyone may connect; who is served is decided per connection.
            if (chmod(path.c_str(), 0666) != 0 || listen(listenSocket, 5) != 0)
                wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)",
                           static_cast<unsigned long>(errno), errorText(errno));
            else
                socketThread.start([this](WorkerThread& self) { afLocalConnectionThreadRoutine(self); });
        }
        if (!socketThread.running()) {
            close(listenSocket);
            listenSocket = -1;
            socketFile.remove(path.c_str());
        }
    }
    fifoThread.start([this](WorkerThread& self) { connectionThreadRoutine(self); });
    return true;
}

void PosixIPCServer::stop() {
    IPCServer::stop();  // unbind, answer what waits
    socketThread.stopAndJoin();
    fifoThread.stopAndJoin();
    {
        MutexLock lock(handlersMutex);
        for (auto& h : handlers) h->thread.requestStop();
    }
    // Handler threads end within their socket time-outs at the latest.
    std::list<std::unique_ptr<Handler>> left;
    {
        MutexLock lock(handlersMutex);
        left.swap(handlers);
    }
    left.clear();
    if (listenSocket != -1) {
        close(listenSocket);
        listenSocket = -1;
        socketFile.remove(socketPath().c_str());
        rmdir(ipcSocketDir);  // only when empty: the instance lock is removed after this
    }
    requestFifo.remove(IpcPaths.requestPath);
    responseFifo.remove(IpcPaths.responsePath);
}

void PosixIPCServer::reapFinishedHandlers() {
    std::list<std::unique_ptr<Handler>> done;
    MutexLock lock(handlersMutex);
    for (auto it = handlers.begin(); it != handlers.end();) {
        if ((*it)->finished) {
            done.push_back(std::move(*it));
            it = handlers.erase(it);
        } else {
            ++it;
        }
    }
}

void PosixIPCServer::afLocalConnectionThreadRoutine(WorkerThread& self) {
    pollfd p{listenSocket, POLLIN, 0};
    while (!self.stopRequested()) {
        const int ready = poll(&p, 1, 200);
        reapFinishedHandlers();
        if (ready <= 0) continue;
        const int fd = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN)
                wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)",
                             static_cast<unsigned long>(errno), errorText(errno));
            continue;
        }
        auto handler = std::make_unique<Handler>();
        Handler* h = handler.get();
        {
            MutexLock lock(handlersMutex);
            handlers.push_back(std::move(handler));
        }
        if (!h->thread.start([this, fd, h](WorkerThread&) {
                afSocketHandlerThreadRoutine(fd);
                h->finished = true;
            })) {
            close(fd);
            h->finished = true;
        }
    }
}

bool PosixIPCServer::peerAllowed(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    return ipcGroup != static_cast<gid_t>(-1) && userInGroup(peer.uid, peer.gid, ipcGroup);
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int fd) {
    // A caller that stops sending or reading, or trickles, cannot hold this
    // thread (which the stop joins) for long.
    setTimeouts(fd, 1);
    const auto deadline = std::chrono::steady_clock::now() + requestDeadline;
    const bool allowed = peerAllowed(fd);
    // A refusal is still read to its end (boundedly) before it is answered:
    // closing on a caller that is still sending would cost it the answer.
    const char* refusal = allowed ? nullptr : "ERROR: Access denied";
    std::string request;
    size_t received = 0;
    bool complete = false;
    char chunk[4096];
    while (!complete) {
        if (stopRequested || std::chrono::steady_clock::now() >= deadline) break;
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (refusal) break;  // the caller went quiet: answer now
            continue;
        }
        if (got <= 0) break;
        received += static_cast<size_t>(got);
        const char* end = static_cast<const char*>(std::memchr(chunk, 0x04, static_cast<size_t>(got)));
        complete = end != nullptr;
        if (!refusal) request.append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(got));
        if (!refusal && request.size() > maxSocketRequest) {
            refusal = "ERROR: Request too long";
            request.clear();
        }
        if (refusal && received > 16 * maxSocketRequest) break;  // enough was drained
    }
    if (refusal) {
        sendAll(fd, refusal, std::strlen(refusal), std::chrono::steady_clock::now() + std::chrono::seconds(1));
        close(fd);
        return;
    }
    if (!complete) {
        close(fd);  // end of stream, error, time-out or stop: no request
        return;
    }
    const wxString reply = processRequest(decodeUtf8Lenient(request.data(), request.size()));
    const wxScopedCharBuffer bytes = reply.utf8_str();
    if (!sendAll(fd, bytes.data(), bytes.length(), std::chrono::steady_clock::now() + requestDeadline))
        wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(errno),
                     errorText(errno));
    close(fd);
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
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (self.stopRequested()) return;
        const int ready = poll(&p, 1, 200);
        if (ready <= 0) continue;
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            // No writer left: a line without a line break ends here; a
            // writer that sent nothing leaves nothing to serve.
            if (!sawData) {
                if (p.revents & POLLHUP) return;  // reopen: wait for the next writer
                continue;
            }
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
        tooLong ? wxString("ERROR: Request too long") : processRequest(decodeUtf8Lenient(line.data(), line.size()));
    if (self.stopRequested()) return;

    // The requester opens the response FIFO after writing; it gets a few
    // seconds for that and for reading, never unbounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int out = -1;
    while (out < 0 && !self.stopRequested() && std::chrono::steady_clock::now() < deadline) {
        out = open(IpcPaths.responsePath, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) {
            if (errno != ENXIO) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    pollfd w{out, POLLOUT, 0};
    while (written < bytes.length() && !self.stopRequested() && std::chrono::steady_clock::now() < deadline) {
        if (poll(&w, 1, 100) <= 0) continue;
        const ssize_t n = write(out, bytes.data() + written, bytes.length() - written);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written < bytes.length())
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                     static_cast<int>(written), static_cast<int>(bytes.length()), static_cast<unsigned long>(errno),
                     errorText(errno));
    close(out);
}
