#include "ipc/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
wxString socketError(const char* what, int err) {
    return wxString::Format(what, static_cast<unsigned long>(err), wxString(std::strerror(err)));
}
}  // namespace

bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error) {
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
        error = socketError(
            "IPC client AF_UNIX connect error %lu (%s). Make sure the client is already running before calling the IPC",
            errno);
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
    reply = wxString::FromUTF8(collected.data(), collected.size());
    return true;
}
