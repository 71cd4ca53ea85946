#include "ipc/ControlClient.h"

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
wxString socketError(const char* what, int err) {
    return wxString::Format(what, static_cast<unsigned long>(err), wxString(std::strerror(err)));
}
}  // namespace

namespace {
// Only a directory of root's or our own that others cannot write holds a
// socket we may trust; the same goes for the process answering on it.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// 0 when trusted, else the error to report.
int socketDirectoryProblem() {
    struct stat st;
    if (lstat(ipcSocketDir, &st) != 0) return errno;
    return S_ISDIR(st.st_mode) && trustedOwner(st.st_uid) && (st.st_mode & S_IWOTH) == 0 ? 0 : EPERM;
}

bool peerTrusted(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && trustedOwner(peer.uid);
}

const char* const connectError =
    "IPC client AF_UNIX connect error %lu (%s). Make sure the client is already running before calling the IPC";
}  // namespace

bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error) {
    if (const int problem = socketDirectoryProblem()) {
        // Treated as no client running.
        error = socketError(connectError, problem);
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = socketError("IPC client AF_UNIX socket error %lu (%s)", errno);
        return false;
    }
    char path[254];
    std::snprintf(path, sizeof path, "%s/socket", ipcSocketDir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::min(std::strlen(path), sizeof addr.sun_path - 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = socketError(connectError, errno);
        close(fd);
        return false;
    }
    if (!peerTrusted(fd)) {
        error = socketError(connectError, EPERM);
        close(fd);
        return false;
    }
    const wxScopedCharBuffer bytes = command.utf8_str();
    const ssize_t sent = send(fd, bytes.data(), bytes.length(), MSG_NOSIGNAL);
    if (sent < static_cast<ssize_t>(bytes.length())) {
        error = socketError("IPC AF_UNIX client write error %lu (%s)", errno);
        close(fd);
        return false;
    }
    const char delimiter = 0x04;
    if (send(fd, &delimiter, 1, MSG_NOSIGNAL) != 1) {
        error = socketError("IPC AF_UNIX client writing delim error %lu (%s)", errno);
        close(fd);
        return false;
    }
    std::string collected;
    char chunk[512];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            collected.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    reply = decodeUtf8Lenient(collected.data(), collected.size());
    return true;
}
