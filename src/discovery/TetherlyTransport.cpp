/*
 * Implements a Transport over the Tetherly peer link that runs TLS itself through a TlsSession
 * whose record I/O, tlsSend and tlsRecv, goes over the same link. connect brings the link up under
 * stateLock so it is ordered against close, then runs the TLS handshake when a CA file is set.
 * close wakes readers and refuses sends, but an established session keeps the link until freeSSL
 * sends its close alert, passed only while tlsFinal is set, and then stops it.
 */
#include "discovery/TetherlyTransport.h"

#include <arpa/inet.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "base/Application.h"

namespace {

// Only IPv4 peers get a host text; other families give an empty string, and peerPort gives 0.
wxString peerHostText(const PeerLinkContext& context) {
    if (context.peerAddress.ss_family != AF_INET) return wxString();
    // The buffer starts empty, so a failed inet_ntop leaves an empty host.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(context.peerAddress).sin_addr, text, sizeof text);
    return wxString::FromUTF8(text);
}

int peerPort(const PeerLinkContext& context) {
    if (context.peerAddress.ss_family != AF_INET) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in&>(context.peerAddress).sin_port);
}

// A null Application counts as no CA file, so TLS is not used.
bool caFileSet(Application* app) {
    return app && !app->configReadString("/General/SSLCAFile", wxString()).empty();
}

}  // namespace

TetherlyTransport::TetherlyTransport(Application* app, const PeerLinkContext& context, const wxString& peerName)
    : Transport(app, peerHostText(context), peerPort(context), caFileSet(app)), peerName(peerName), link(context) {
    // The transport carries the peer's Tetherly id from the rendezvous context.
    transportId = context.peerTetherlyId;
}

TetherlyTransport::~TetherlyTransport() {
    // The link is stopped first, joining its service thread and closing the socket, and only then
    // is the TLS session released.
    stopLink();
    tls.reset();
}

wxString TetherlyTransport::connect() {
    wxString failure = connectLink();
    if (!failure.empty()) return failure;
    // Without TLS the link alone is the connection; the warning is logged after each successful
    // link connect.
    if (!useSSL) {
        wxLogWarning("Tetherly link to %s (%s:%d) is not encrypted: no Certificate Authority File is set", peerName,
                     host, port);
        return wxString();
    }
    failure = connectTetherlySSL();
    // A failed connect leaves no link running behind it.
    if (!failure.empty()) stopLink();
    return failure;
}

wxString TetherlyTransport::connectLink() {
    // With role 1 this side only waits for the peer's connect handshake; otherwise it sends the
    // connect and waits for the answer.
    const bool waitForPeer = link.context().role == 1;
    const wxString timedOut = wxString::Format(waitForPeer ? "(Client Mode) Connection to Tetherly peer %s timed out"
                                                           : "(Server Mode) Connection to Tetherly peer %s timed out",
                                               peerName);
    {
        MutexLock lock(stateLock);
        // A stop or close that came first wins and nothing is created; linkConnecting tells
        // stopLink to leave the host to this thread.
        if (linkStopped || closing.load()) return timedOut;
        linkConnecting = true;
    }
    wxString failure;
    if (!link.createHost()) {
        failure = wxString::Format("Error %d setting up the link to Tetherly peer %s", errno, peerName);
    } else if (!waitForPeer && !link.connectPeer()) {
        failure = wxString::Format("(Server Mode) Peer error while trying Tetherly at %s:%d", host, port);
    } else if (link.service(connectTimeout, &closeWaker, nullptr) != PeerLink::Event::Connect) {
        if (!waitForPeer) link.resetPeer();
        failure = timedOut;
    }
    MutexLock lock(stateLock);
    linkConnecting = false;
    // Checked again under the lock so that no service thread starts after a close that came during
    // the handshake.
    if (failure.empty() && (linkStopped || closing.load())) failure = timedOut;
    if (failure.empty() && !link.startService())
        failure = wxString::Format("Error %d setting up the link to Tetherly peer %s", errno, peerName);
    if (!failure.empty()) {
        // Destroying the host closes the punched socket.
        link.destroyHost();
        linkStopped = true;
    }
    return failure;
}

wxString TetherlyTransport::connectTetherlySSL() {
    // The session gets this object as its TlsStream, so its records travel through tlsSend and
    // tlsRecv over the link.
    tls = std::make_unique<TlsSession>(app, static_cast<TlsStream&>(*this), host, port, TlsSession::Route::Tetherly);
    // The peer answered the rendezvous rather than our connect: the session
    // is still ours to open, but no server name is checked.
    wxString failure = tls->prepare(false, closing);
    // Both steps watch closing, so a close can end them; the failure is logged at info level and
    // returned, and connect then stops the link.
    if (failure.empty()) failure = tls->handshake(false, closing);
    if (!failure.empty()) {
        wxLogInfo("%s", failure);
        return failure;
    }
    {
        // Stored under peerLock because getPeerCertificateDetails may read it from another thread.
        MutexLock lock(peerLock);
        certificateDetails = tls->peerCertificateDetails();
    }
    // Set last: only from here on does close leave the link running for freeSSL.
    tlsEstablished = true;
    return wxString();
}

void TetherlyTransport::stopLink() {
    MutexLock lock(stateLock);
    linkStopped = true;
    if (linkConnecting) return;  // the connect thread ends it when it sees the flag
    link.stop();
}

bool TetherlyTransport::serviceRunning() const {
    MutexLock lock(stateLock);
    return link.serviceRunning();
}

void TetherlyTransport::close() {
    // After this, plain sends fail with EPIPE and TLS sends are refused unless tlsFinal is set.
    closing = true;
    closeWaker.wake();
    // Wakes a reader waiting for a packet: it reads what came, then the end.
    link.endStream();
    // No link disconnect is sent: the server notices the end by the link's
    // time-out. An established TLS session keeps the link until freeSSL has
    // sent its close alert.
    if (!tlsEstablished.load()) stopLink();
}

void TetherlyTransport::freeSSL() {
    if (tls) {
        // tlsFinal lets the close alert through tlsSend although closing is set; the link is
        // stopped only after that send.
        tlsFinal = true;
        tls->closeNotify();
    }
    stopLink();
    tls.reset();
}

wxString TetherlyTransport::getPeerCertificateDetails() {
    MutexLock lock(peerLock);
    return certificateDetails;
}

// Returns zero once the stream ended and every queued packet was read.
int TetherlyTransport::recv(uint8_t* buffer, size_t length) { return link.read(buffer, length); }

int TetherlyTransport::sendPlain(const uint8_t* buffer, size_t length, bool) {
    if (closing.load()) {
        errno = EPIPE;
        return -1;
    }
    const int r = link.send(buffer, length);
    // Zero means no peer yet; it stays the return value, with errno set to ENOTCONN.
    if (r == 0) errno = ENOTCONN;
    return r;
}

int TetherlyTransport::recvSSL(uint8_t* buffer, size_t length) {
    if (!tls) {
        errno = ENOTCONN;
        return -1;
    }
    const int r = tls->read(buffer, length, closing, lastSSLError);
    // A negative result with a would-block or zero errno becomes EIO, so the caller sees a hard
    // error rather than a retry hint or no cause.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0)) errno = EIO;
    return r;
}

int TetherlyTransport::sendSSL(const uint8_t* buffer, size_t length) {
    if (!tls) {
        errno = ENOTCONN;
        return -1;
    }
    const int r = tls->write(buffer, length, closing, lastSSLError);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0)) errno = EIO;
    return r;
}

int TetherlyTransport::tlsSend(const unsigned char* data, size_t length) {
    if (closing.load() && !tlsFinal.load()) {
        errno = EPIPE;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    const int r = link.send(data, length);
    if (r > 0) return r;
    if (r == 0) errno = ENOTCONN;
    // EPIPE, the peer no longer connected, maps to a connection reset; every other failure to a
    // failed send.
    return errno == EPIPE ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TetherlyTransport::tlsRecv(unsigned char* data, size_t length, uint32_t timeoutMs) {
    // A zero timeoutMs waits without limit; with 500 and no packet, the link returns -1 with
    // ETIMEDOUT after half a second, which becomes MBEDTLS_ERR_SSL_TIMEOUT.
    const int r = link.read(data, length, timeoutMs ? std::chrono::milliseconds(timeoutMs) : os::forever);
    if (r >= 0) return r;
    if (errno == ETIMEDOUT) return MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int TetherlyTransport::getPeerName(sockaddr* address, socklen_t* length) {
    const PeerLinkContext& context = link.context();
    // A buffer shorter than sockaddr_storage is refused with -1; otherwise the whole storage is
    // copied and length set to its size.
    if (*length < static_cast<socklen_t>(sizeof context.peerAddress)) return -1;
    std::memcpy(address, &context.peerAddress, sizeof context.peerAddress);
    *length = sizeof context.peerAddress;
    return 0;
}
