#include "ipc/ControlClient.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/Utf8Text.h"

namespace {

using Clock = std::chrono::steady_clock;

wxString socketError(const char* what, int err) {
    return wxString::Format(what, static_cast<unsigned long>(err), wxString(std::strerror(err)));
}

// Only a directory of root's or our own that others cannot write holds a
// socket we may trust; the same goes for the process answering on it.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// 0 when trusted, else the error to report.
int socketDirectoryProblem(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) && trustedOwner(st.st_uid) && (st.st_mode & S_IWOTH) == 0 ? 0 : EPERM;
}

bool peerTrusted(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && trustedOwner(peer.uid);
}

const char* const connectError =
    "IPC client AF_UNIX connect error %lu (%s). Make sure the client is already running before calling the IPC";
const char* const cancelledError = "IPC client stopped before the running client answered";

enum class Wait { Ready, Cancelled, TimedOut };

// Waits for `events` on `fd` (or only for the cancel when fd is -1) until the
// deadline.
Wait waitFor(int fd, short events, int cancelFd, Clock::time_point deadline) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        // Rounded up so a wait never ends just short of the deadline.
        const int ready = poll(p, 2, static_cast<int>(std::min<long long>(left + 1, 60000)));
        if (ready < 0 && errno != EINTR) return Wait::TimedOut;
        if (ready <= 0) continue;
        if (p[1].revents) return Wait::Cancelled;
        if (p[0].revents) return Wait::Ready;
    }
}

class Socket {
public:
    explicit Socket(int fd) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
};

// Sends all of it, or fails with the errno of the failure (ETIMEDOUT when the
// deadline passed, ECANCELED for a cancel).
bool sendAllBounded(int fd, const char* data, size_t length, int cancelFd, Clock::time_point deadline) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return false;
        const Wait w = waitFor(fd, POLLOUT, cancelFd, deadline);
        if (w == Wait::TimedOut) errno = ETIMEDOUT;
        if (w == Wait::Cancelled) errno = ECANCELED;
        if (w != Wait::Ready) return false;
    }
    return true;
}

}  // namespace

bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error) {
    return sendIpcCommand(command, reply, error, ControlClientOptions());
}

bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error, const ControlClientOptions& options) {
    const Clock::time_point deadline = Clock::now() + options.timeout;
    if (const int problem = socketDirectoryProblem(options.socketDir)) {
        // Treated as no client running.
        error = socketError(connectError, problem);
        return false;
    }
    Socket sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0) {
        error = socketError("IPC client AF_UNIX socket error %lu (%s)", errno);
        return false;
    }
    char path[254];
    std::snprintf(path, sizeof path, "%s/socket", options.socketDir.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::min(std::strlen(path), sizeof addr.sun_path - 1));
    // A full listen queue refuses a non-blocking connect at once; the caller
    // waits for room as a blocking connect would, within the same bound.
    while (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            error = socketError(connectError, errno);
            return false;
        }
        const Wait w = waitFor(-1, 0, options.cancelFd,
                               std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
        if (w == Wait::Cancelled) {
            error = cancelledError;
            return false;
        }
        if (Clock::now() >= deadline) {
            error = socketError(connectError, ETIMEDOUT);
            return false;
        }
    }
    if (!peerTrusted(sock.fd)) {
        error = socketError(connectError, EPERM);
        return false;
    }
    const wxScopedCharBuffer bytes = command.utf8_str();
    if (!sendAllBounded(sock.fd, bytes.data(), bytes.length(), options.cancelFd, deadline)) {
        error = errno == ECANCELED ? wxString(cancelledError)
                                   : socketError("IPC AF_UNIX client write error %lu (%s)", errno);
        return false;
    }
    const char delimiter = 0x04;
    if (!sendAllBounded(sock.fd, &delimiter, 1, options.cancelFd, deadline)) {
        error = errno == ECANCELED ? wxString(cancelledError)
                                   : socketError("IPC AF_UNIX client writing delim error %lu (%s)", errno);
        return false;
    }
    std::string collected;
    char chunk[512];
    for (;;) {
        const ssize_t got = recv(sock.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            collected.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) break;  // the client closed: the reply is complete
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            // A reset is not an end: what came so far is not the reply.
            error = socketError("IPC AF_UNIX client read error %lu (%s)", errno);
            return false;
        }
        const Wait w = waitFor(sock.fd, POLLIN, options.cancelFd, deadline);
        if (w == Wait::Cancelled) {
            error = cancelledError;
            return false;
        }
        if (w == Wait::TimedOut) {
            error = socketError("IPC AF_UNIX client read error %lu (%s)", ETIMEDOUT) +
                    wxString::Format(". The running client did not answer within %lld seconds",
                                     static_cast<long long>(
                                         std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count()));
            return false;
        }
    }
    reply = decodeUtf8Lenient(collected.data(), collected.size());
    return true;
}

StopSignals::StopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
    fd_ = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::caught() {
    signalfd_siginfo info;
    while (caught_ == 0 && fd_ >= 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        caught_ = static_cast<int>(info.ssi_signo);
    return caught_;
}

wxString StopSignals::stoppedText(int signal) {
    return wxString::Format("IPC client stopped by signal %d (%s) before the running client answered", signal,
                            wxString(strsignal(signal)));
}
