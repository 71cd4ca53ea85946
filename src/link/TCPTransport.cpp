#include "link/TCPTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/platinfo.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

namespace {

bool looksLikeMacAddress(const wxString& host) {
    if (host.length() != 17) return false;
    for (size_t i : {2u, 5u, 8u, 11u, 14u})
        if (host[i] != ':') return false;
    return true;
}

bool setBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for a non-blocking connect with poll, which has no limit on the
// descriptor number; in short slices so that a close ends the wait early.
bool waitConnected(int fd, int timeoutMs, const std::atomic<bool>& closing) {
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (closing) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r != 1) return false;
        int soError = 0;
        socklen_t len = sizeof soError;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
    }
}

}  // namespace

TCPTransport::TCPTransport(int socket, Application* app, const wxString& host, int port, bool useSSL)
    : Transport(app, host, port, useSSL), socketFd(socket) {
    const wxPlatformInfo& platform = wxPlatformInfo::Get();
    receiveFlags = (platform.GetOSMajorVersion() == 5 && platform.GetOSMinorVersion() == 1) ? 0 : MSG_WAITALL;
}

TCPTransport::~TCPTransport() {
    const int fd = socketFd.exchange(-1);
    if (fd != -1) ::close(fd);
}

wxString TCPTransport::connect() {
    if (useSSL) return wxString::Format("Could not connect to %s:%d", host, port);
    return connectNormal();
}

wxString TCPTransport::connectNormal() {
    const wxString portText = wxString::Format("%d", port);
    if (looksLikeMacAddress(host)) {
        wxLogInfo("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // A bracketed IPv6 literal is looked up without its brackets.
    wxString lookupHost = host;
    if (lookupHost.StartsWith("[") && lookupHost.EndsWith("]")) lookupHost = lookupHost.Mid(1, lookupHost.length() - 2);
    const int rc = getaddrinfo(lookupHost.mb_str(), portText.mb_str(), &hints, &list);
    if (rc != 0) {
        // The text is logged as an argument, never as a format: the host
        // appears as given.
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(gai_strerror(rc)), host,
                                portText);
    }
    bool connected = false;
    for (addrinfo* a = list; a && !connected && !closing; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE)
                wxLogInfo("Out of file descriptors when creating socket in TCP transport, error %d", err);
            else if (err == ENOMEM || err == ENOBUFS)
                wxLogInfo("No memory is available when creating stock in TCP transport, error %d", err);
            continue;
        }
        const int one = 1;
        bool ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 && setBlocking(fd, false);
        if (ok) {
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0)
                ok = errno == EINPROGRESS && waitConnected(fd, connectTimeoutMs, closing);
            ok = ok && setBlocking(fd, true) && !closing;
        }
        if (ok) {
            socketFd = fd;
            connected = true;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(list);
    return connected ? wxString() : wxString::Format("Could not connect to %s:%d", host, port);
}

void TCPTransport::close() {
    closing = true;
    // Shutting down wakes a reader or sender blocked on the socket; the
    // descriptor itself is closed with the transport, once no thread uses it.
    const int fd = socketFd.load();
    if (fd != -1) shutdown(fd, SHUT_RDWR);
}

int TCPTransport::recv(uint8_t* buffer, size_t length) {
    for (int attempt = 0;; ++attempt) {
        const ssize_t r = ::recv(socketFd.load(), buffer, length, receiveFlags);
        if (r != -1) return static_cast<int>(r);
        if (errno != ENOBUFS || attempt >= 15) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::sendPlain(const uint8_t* buffer, size_t length, bool more) {
    return static_cast<int>(::send(socketFd.load(), buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

// TLS streams come with the secure transport; a plain transport never uses
// these.
int TCPTransport::recvSSL(uint8_t*, size_t) {
    errno = ENOTSUP;
    return -1;
}
int TCPTransport::sendSSL(const uint8_t*, size_t) {
    errno = ENOTSUP;
    return -1;
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length) {
    if (!owner || !owner->isConnected()) return ENOTCONN;
    return getpeername(socketFd.load(), address, length);
}
