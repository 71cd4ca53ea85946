#include "link/TCPTransport.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "os/Fd.h"
#include "os/Socket.h"
#include "os/System.h"

namespace {

bool looksLikeMacAddress(const wxString& host) {
    if (host.length() != 17) return false;
    for (size_t i : {2u, 5u, 8u, 11u, 14u})
        if (host[i] != ':') return false;
    return true;
}

// A whole send's result as sendPlain tells it.
int sendResult(const os::IoResult& r, size_t length, TransportOwner* owner) {
    if (r.ok()) return static_cast<int>(length);
    if (r.outcome == os::Outcome::TimedOut) {
        if (owner) owner->sendStalled = true;
        errno = ETIMEDOUT;
        return -1;
    }
    if (r.outcome == os::Outcome::Failed && r.error == 0) return 0;
    errno = r.outcome == os::Outcome::Failed ? r.error : EINTR;
    return -1;
}

}  // namespace

TCPTransport::TCPTransport(int socket, Application* app, const wxString& host, int port, bool useSSL)
    : Transport(app, host, port, useSSL),
      socketFd(socket),
      streamReady(socket != -1 && !useSSL),
      acceptDeadline(socket != -1 ? os::deadlineIn(TlsSession::handshakeLimit) : os::noDeadline) {
    // The kernel version, read with uname(2): asking the framework's platform
    // information instead starts helper programs and is not thread-safe.
    const os::KernelVersion kernel = os::kernelVersion();
    receiveFlags = (kernel.major == 5 && kernel.minor == 1) ? 0 : MSG_WAITALL;
    if (socket != -1) takePeerAddress();
}

TCPTransport::~TCPTransport() {
    tls.reset();
    os::closeFd(socketFd.exchange(-1));
}

wxString TCPTransport::connect() { return useSSL ? connectSSL() : connectNormal(); }

wxString TCPTransport::connectNormal() {
    const wxString failure = connectSocket(nullptr);
    if (failure.empty()) streamReady = true;
    return failure;
}

wxString TCPTransport::connectSSL() {
    // A socket is already there when the server connected in; the client
    // still speaks first, as the TLS client.
    const bool outgoing = socketFd.load() == -1;
    os::Deadline deadline = acceptDeadline;
    tls = std::make_unique<TlsSession>(app, static_cast<TlsStream&>(*this), host, port);
    wxString failure = tls->prepare(outgoing, closing);
    if (!failure.empty()) return failure;
    if (outgoing) {
        int code = MBEDTLS_ERR_NET_CONNECT_FAILED;
        if (!connectSocket(&code).empty())
            return wxString::Format("Error -0x%04x calling ssl net connect to %s:%d, %s",
                                    static_cast<unsigned>(-code), host, port, TlsSession::errorText(code));
        deadline = os::deadlineIn(TlsSession::handshakeLimit);
    }
    failure = tls->handshake(outgoing, closing, deadline);
    if (!failure.empty()) return failure;
    {
        MutexLock lock(peerLock);
        certificateDetails = tls->peerCertificateDetails();
        certificateFingerprint = tls->peerFingerprint();
    }
    streamReady = true;
    return wxString();
}

wxString TCPTransport::connectSocket(int* failureCode) {
    if (failureCode) *failureCode = MBEDTLS_ERR_NET_UNKNOWN_HOST;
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
    if (failureCode) *failureCode = MBEDTLS_ERR_NET_CONNECT_FAILED;
    bool connected = false;
    for (addrinfo* a = list; a && !connected && !closing; a = a->ai_next) {
        os::Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.valid()) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE)
                wxLogInfo("Out of file descriptors when creating socket in TCP transport, error %d", err);
            else if (err == ENOMEM || err == ENOBUFS)
                wxLogInfo("No memory is available when creating stock in TCP transport, error %d", err);
            continue;
        }
        const int one = 1;
        // The socket is blocking here and is left blocking by the connect.
        const bool ok = setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
                        os::connectWithDeadline(fd.get(), a->ai_addr, a->ai_addrlen,
                                                os::deadlineIn(std::chrono::milliseconds(connectTimeoutMs)),
                                                &closeWaker)
                            .ok() &&
                        !closing;
        if (ok) {
            socketFd = fd.release();
            connected = true;
        }
    }
    freeaddrinfo(list);
    if (!connected) return wxString::Format("Could not connect to %s:%d", host, port);
    takePeerAddress();
    return wxString();
}

void TCPTransport::takePeerAddress() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socketFd.load(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    MutexLock lock(peerLock);
    peerAddress = address;
    peerAddressLength = length;
}

void TCPTransport::close() {
    closing = true;
    closeWaker.wake();
    // Shutting down wakes a reader or sender blocked on the socket; the
    // descriptor itself is closed with the transport, once no thread uses it.
    // A TLS stream's reads and sends wait on the waker, so its sending side
    // stays open for the closing alert, which freeSSL writes once the
    // transmit thread is gone.
    const int fd = socketFd.load();
    if (fd != -1) shutdown(fd, useSSL ? SHUT_RD : SHUT_RDWR);
}

void TCPTransport::freeSSL() {
    if (!tls) return;
    tlsFinal = true;
    tls->closeNotify();
    const int fd = socketFd.load();
    if (fd != -1) shutdown(fd, SHUT_RDWR);
    tls.reset();
}

wxString TCPTransport::getPeerCertificateDetails() {
    MutexLock lock(peerLock);
    return certificateDetails;
}

wxString TCPTransport::getPeerCertificateFingerprint() {
    MutexLock lock(peerLock);
    return certificateFingerprint;
}

int TCPTransport::recv(uint8_t* buffer, size_t length) { return receive(buffer, length, receiveFlags); }

int TCPTransport::recvAvailable(uint8_t* buffer, size_t length, uint8_t* after, size_t afterLength) {
    return receive(buffer, length, 0, after, afterLength);
}

int TCPTransport::receive(uint8_t* buffer, size_t length, int flags, uint8_t* after, size_t afterLength) {
    const os::NoBufferRetry retry;  // the same rule as sends
    iovec parts[2] = {{buffer, length}, {after, afterLength}};
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = after ? 2 : 1;
    for (int attempt = 0;; ++attempt) {
        const ssize_t r = ::recvmsg(socketFd.load(), &header, flags);
        if (r != -1) return static_cast<int>(r);
        if (errno != ENOBUFS || attempt >= retry.attempts) return -1;
        // A close ends the pause; the reading then ends as for a closed socket.
        if (os::sleepFor(&closeWaker, retry.pause) == os::WaitResult::Woken) {
            errno = EINTR;
            return -1;
        }
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::sendPlain(const uint8_t* buffer, size_t length, bool more) {
    // All of it or nothing: out-of-buffer refusals pause and retry as the
    // receive side does, and a close ends those pauses. The kernel is never
    // left to block, so every byte the socket takes is seen: a peer that
    // takes nothing for the owner's stall limit fails the send, a slow one
    // does not.
    const int fd = socketFd.load();
    const int flags = MSG_DONTWAIT | (more ? MSG_MORE : 0);
    const std::chrono::seconds limit = owner ? owner->sendStallLimit : std::chrono::seconds(0);
    return sendResult(os::sendAll(fd, buffer, length, flags, &closeWaker, os::noDeadline, {}, limit), length, owner);
}

int TCPTransport::sendPlainParts(const iovec* parts, int count, bool more, size_t& sent) {
    // As sendPlain, all pieces in one call while the socket has room.
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].iov_len;
    const int flags = MSG_DONTWAIT | (more ? MSG_MORE : 0);
    const std::chrono::seconds limit = owner ? owner->sendStallLimit : std::chrono::seconds(0);
    const os::IoResult r =
        os::sendAllParts(socketFd.load(), parts, count, flags, &closeWaker, os::noDeadline, {}, limit);
    sent = r.done;
    return sendResult(r, length, owner);
}

int TCPTransport::recvSSL(uint8_t* buffer, size_t length) {
    if (!tls) {
        errno = ENOTCONN;
        return -1;
    }
    const int r = tls->read(buffer, length, closing, lastSSLError);
    // A failed read must not look like one to repeat.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = EIO;
    return r;
}

int TCPTransport::sendSSL(const uint8_t* buffer, size_t length) {
    if (!tls) {
        errno = ENOTCONN;
        return -1;
    }
    const int r = tls->write(buffer, length, closing, lastSSLError);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = EIO;
    return r;
}

int TCPTransport::tlsSend(const unsigned char* data, size_t length) {
    const int fd = socketFd.load();
    // After a close only the last alert goes out, and never waits: a peer
    // that stopped reading does not get to hold the close.
    const bool final = tlsFinal.load();
    if (closing.load() && !final) {
        errno = EPIPE;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    // Never waits: the session's lock is held here (tlsWaitWritable waits).
    const ssize_t r = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
        sendsOutOfBuffers = 0;
        return static_cast<int>(r);
    }
    if (r == 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    const int err = errno;
    if (final) return MBEDTLS_ERR_NET_SEND_FAILED;
    if (err == ENOBUFS) {
        if (++sendsOutOfBuffers > os::NoBufferRetry{}.attempts) return MBEDTLS_ERR_NET_SEND_FAILED;
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return (err == EPIPE || err == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::tlsWaitWritable(os::Deadline deadline) {
    if (tlsFinal.load()) return MBEDTLS_ERR_NET_SEND_FAILED;
    // As plain sends: a close ends the wait, a socket out of buffers pauses
    // before the next try, and a peer that takes nothing for the owner's
    // stall limit fails the send.
    if (sendsOutOfBuffers.load() > 0) {
        const os::NoBufferRetry retry;
        if (os::sleepFor(&closeWaker, retry.pause) == os::WaitResult::Woken) {
            errno = EINTR;
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
        return os::Clock::now() >= deadline ? MBEDTLS_ERR_SSL_TIMEOUT : 0;
    }
    const std::chrono::seconds limit = owner ? owner->sendStallLimit : std::chrono::seconds(0);
    const os::Deadline stalled = limit.count() > 0 ? os::deadlineIn(limit) : os::noDeadline;
    switch (os::waitUntil(socketFd.load(), POLLOUT, &closeWaker, std::min(deadline, stalled))) {
        case os::WaitResult::Ready:
            return 0;
        case os::WaitResult::Woken:
            errno = EINTR;
            return MBEDTLS_ERR_NET_SEND_FAILED;
        case os::WaitResult::TimedOut:
            if (os::Clock::now() >= deadline) return MBEDTLS_ERR_SSL_TIMEOUT;
            if (owner) owner->sendStalled = true;
            errno = ETIMEDOUT;
            return MBEDTLS_ERR_NET_SEND_FAILED;
        case os::WaitResult::Failed:
            break;
    }
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::tlsRecv(unsigned char* data, size_t length, uint32_t timeoutMs) {
    const int fd = socketFd.load();
    const std::chrono::milliseconds timeout =
        timeoutMs == 0 ? os::forever : std::chrono::milliseconds(timeoutMs);
    switch (os::waitFor(fd, POLLIN, &closeWaker, timeout)) {
        case os::WaitResult::Woken:
            errno = EINTR;
            return MBEDTLS_ERR_SSL_WANT_READ;
        case os::WaitResult::TimedOut:
            return MBEDTLS_ERR_SSL_TIMEOUT;
        case os::WaitResult::Failed:
            return MBEDTLS_ERR_NET_RECV_FAILED;
        case os::WaitResult::Ready:
            break;
    }
    const ssize_t r = ::recv(fd, data, length, MSG_DONTWAIT);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET || errno == EPIPE) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length) {
    if (!owner || !owner->isConnected()) return ENOTCONN;
    MutexLock lock(peerLock);
    if (peerAddressLength == 0) {
        errno = ENOTCONN;
        return -1;
    }
    const socklen_t copied = std::min(*length, peerAddressLength);
    std::memcpy(address, &peerAddress, copied);
    *length = peerAddressLength;
    return 0;
}
