/*
 * Builds the byte stream and framing for a server met through the Tetherly rendezvous.
 * makeTetherlyFraming wraps a TetherlyStream, under a TlsStream when a CA file is configured, into
 * a Framing tagged with the peer's Tetherly id. The stream's connect brings the peer link up under
 * stateLock, so that a concurrent close either keeps the link from starting or finds the running
 * service thread and ends it. Reads and writes turn the link's int results (a positive count,
 * zero, or negative with errno) into StreamResult values.
 */
#include "discovery/TetherlyStream.h"
#include "base/SettingKeys.h"

#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "base/Settings.h"
#include "link/TlsStream.h"
#include "os/Net.h"

namespace {

// Only IPv4 peers get a host text; any other family yields an empty string, and peerPort likewise
// yields 0.
wxString peerHostText(const PeerLinkContext& context) {
    if (context.peerAddress.ss_family != AF_INET) return wxString();
    return wxString::FromUTF8(os::addressText(os::SocketAddress(context.peerAddress)));
}

int peerPort(const PeerLinkContext& context) {
    if (context.peerAddress.ss_family != AF_INET) return 0;
    return os::addressPort(os::SocketAddress(context.peerAddress));
}

// A null Settings counts as no CA file, so the link then runs unencrypted.
bool caFileSet(Settings* settings) {
    return settings && !settings->readString(settingkeys::sslCaFile, wxString()).empty();
}

}  // namespace

std::unique_ptr<Framing> makeTetherlyFraming(Settings* settings, const PeerLinkContext& context,
                                             const wxString& peerName) {
    const bool encrypted = caFileSet(settings);
    auto link = std::make_unique<TetherlyStream>(context, peerName, encrypted);
    // Host and port are copied out before the link is moved into the TLS layer or the stream,
    // because the pointer is unusable after the move.
    const wxString host = link->host;
    const int port = link->port;
    std::unique_ptr<ByteStream> stream;
    if (encrypted)
        stream = std::make_unique<TlsStream>(settings, std::move(link), host, port, TlsStream::Route::Tetherly);
    else
        stream = std::move(link);
    auto framing = std::make_unique<Framing>(settings, std::move(stream), host, port, encrypted);
    // The framing carries the peer's Tetherly id from the rendezvous context.
    framing->transportId = context.peerTetherlyId;
    return framing;
}

TetherlyStream::TetherlyStream(const PeerLinkContext& context, const wxString& peerName, bool encrypted)
    : host(peerHostText(context)), port(peerPort(context)), peerLabel(peerName), encrypted(encrypted), link(context) {}

TetherlyStream::~TetherlyStream() { stopLink(); }

wxString TetherlyStream::connect() {
    const wxString failure = connectLink();
    // The unencrypted warning is logged only after the link came up.
    if (failure.empty() && !encrypted)
        wxLogWarning("Tetherly link to %s (%s:%d) is not encrypted: no Certificate Authority File is set", peerLabel,
                     host, port);
    return failure;
}

wxString TetherlyStream::connectLink() {
    // With role 1 this side only waits for the peer's connect handshake; otherwise it sends the
    // connect itself and waits for the answer.
    const bool waitForPeer = link.context().role == 1;
    const wxString timedOut = wxString::Format(waitForPeer ? "(Client Mode) Connection to Tetherly peer %s timed out"
                                                           : "(Server Mode) Connection to Tetherly peer %s timed out",
                                               peerLabel);
    {
        MutexLock lock(stateLock);
        // A stop or close that came first wins: nothing is created and the time-out text is
        // returned. Setting linkConnecting tells stopLink to leave the host to this thread.
        if (linkStopped || closing.load()) return timedOut;
        linkConnecting = true;
    }
    wxString failure;
    if (!link.createHost()) {
        failure = wxString::Format("Error %d setting up the link to Tetherly peer %s", errno, peerLabel);
    } else if (!waitForPeer && !link.connectPeer()) {
        failure = wxString::Format("(Server Mode) Peer error while trying Tetherly at %s:%d", host, port);
    } else if (link.service(connectTimeout, &closeWaker, nullptr) != PeerLink::Event::Connect) {
        if (!waitForPeer) link.resetPeer();
        failure = timedOut;
    }
    MutexLock lock(stateLock);
    linkConnecting = false;
    // Checked again under the lock, so a close that came during the handshake turns success into
    // the time-out failure and no service thread starts after a close.
    if (failure.empty() && (linkStopped || closing.load())) failure = timedOut;
    if (failure.empty() && !link.startService())
        failure = wxString::Format("Error %d setting up the link to Tetherly peer %s", errno, peerLabel);
    // On any failure this thread destroys the host itself and marks the link stopped, since
    // stopLink skipped it while linkConnecting was set.
    if (!failure.empty()) {
        // Destroying the host closes the punched socket.
        link.destroyHost();
        linkStopped = true;
    }
    return failure;
}

void TetherlyStream::stopLink() {
    MutexLock lock(stateLock);
    linkStopped = true;
    if (linkConnecting) return;  // the connect thread ends it when it sees the flag
    // Joins the service thread when it runs, which destroys the host on its way out; otherwise
    // destroys the host directly.
    link.stop();
}

bool TetherlyStream::serviceRunning() const {
    MutexLock lock(stateLock);
    return link.serviceRunning();
}

void TetherlyStream::closeKeepingSends() {
    // Later writes fail with EPIPE and a pending connect fails; the waker cuts short a handshake
    // wait, and endStream lets a blocked reader drain what arrived and then see the end, while the
    // link stays up for finish().
    closing = true;
    closeWaker.wake();
    link.endStream();
}

void TetherlyStream::close() {
    closeKeepingSends();
    stopLink();
}

StreamResult TetherlyStream::read(uint8_t* buffer, size_t length) {
    const int r = link.read(buffer, length);
    if (r > 0) return StreamResult::done(static_cast<size_t>(r));
    // Zero from the link means the stream ended and every queued packet was read.
    if (r == 0) return StreamResult::ended();
    return StreamResult::failed(errno);
}

// The more flag is ignored: each write goes out at once as one reliable packet.
StreamResult TetherlyStream::write(const uint8_t* data, size_t length, bool) {
    if (closing.load()) return StreamResult::failed(EPIPE);
    const int r = link.send(data, length);
    if (r > 0) return StreamResult::done(static_cast<size_t>(r));
    // Not connected (yet or any more): the stream has ended.
    if (r == 0) return {StreamStatus::Ended, 0, ENOTCONN, ENOTCONN};
    return StreamResult::failed(errno);
}

StreamResult TetherlyStream::writeSome(const uint8_t* data, size_t length) {
    const int r = link.send(data, length);
    if (r > 0) return StreamResult::done(static_cast<size_t>(r));
    // Unlike write, a zero (no peer) is reported as a failure with ENOTCONN.
    return StreamResult::failed(r == 0 ? ENOTCONN : errno);
}

StreamResult TetherlyStream::readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) {
    const int r = link.read(buffer, length, timeout);
    if (r > 0) return StreamResult::done(static_cast<size_t>(r));
    if (r == 0) return StreamResult::ended();
    // Only ETIMEDOUT maps to timedOut: the link returns -1 with it when the deadline passes with
    // an empty queue and the stream not ended.
    if (errno == ETIMEDOUT) return StreamResult::timedOut();
    return StreamResult::failed(errno);
}

int TetherlyStream::peerName(sockaddr* address, socklen_t* length) {
    const PeerLinkContext& context = link.context();
    // A buffer shorter than sockaddr_storage is refused with -1; otherwise the whole storage is
    // copied and length set to its size.
    if (*length < static_cast<socklen_t>(sizeof context.peerAddress)) return -1;
    std::memcpy(address, &context.peerAddress, sizeof context.peerAddress);
    *length = sizeof context.peerAddress;
    return 0;
}
