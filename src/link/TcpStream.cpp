/*
 * Carries a server connection's plain bytes over one TCP socket, either one a listener accepted or
 * one that connect() opens, and wraps it in a TLS stream and framing when asked. Reads block on
 * the socket. Whole writes use sends that never block and wait in the os layer, while writeSome
 * and waitWritable let a layer above do its own waiting. close() and closeKeepingSends() mark the
 * stream closing, wake every wait on closeWaker and shut the socket down; the descriptor itself is
 * closed only by the destructor.
 */
#include "link/TcpStream.h"

#include <netdb.h>
#include <poll.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/TlsStream.h"
#include "os/Fd.h"
#include "os/Net.h"
#include "os/Socket.h"
#include "os/System.h"

namespace {

// Only the shape is checked: 17 characters with colons at 2, 5, 8, 11 and 14, so
// "00:11:22:33:44:55" matches and the digits between the colons are never looked at.
bool looksLikeMacAddress(const wxString& host) {
    if (host.length() != 17) return false;
    for (size_t i : {2u, 5u, 8u, 11u, 14u})
        if (host[i] != ':') return false;
    return true;
}

// A whole write's result.
StreamResult writeResult(const os::IoResult& r, size_t length) {
    // A complete write reports the whole length. The write calls pass no deadline, so a time-out
    // here comes from the stall limit and becomes Stalled with the bytes that went out. A failure
    // without an error code counts as the peer's end, and any outcome that is neither a failure
    // nor a time-out is reported as EINTR.
    if (r.ok()) return StreamResult::done(length);
    if (r.outcome == os::Outcome::TimedOut) return StreamResult::stalled(r.done);
    if (r.outcome == os::Outcome::Failed && r.error == 0) return StreamResult::ended(r.done);
    return StreamResult::failed(r.outcome == os::Outcome::Failed ? r.error : EINTR, r.done);
}

// A read's result from recv's answer.
StreamResult readResult(int r) {
    if (r > 0) return StreamResult::done(static_cast<size_t>(r));
    if (r == 0) return StreamResult::ended();
    const int err = errno;
    if (err == EAGAIN) return {StreamStatus::WouldBlock, 0, err, err};
    return StreamResult::failed(err);
}

}  // namespace

std::unique_ptr<ByteStream> makeTcpStream(int socket, Settings* settings, const wxString& host, int port, bool useTls) {
    auto tcp = std::make_unique<TcpStream>(socket, host, port);
    if (!useTls) return tcp;
    return std::make_unique<TlsStream>(settings, std::move(tcp), host, port);
}

std::unique_ptr<Framing> makeTcpFraming(int socket, Settings* settings, const wxString& host, int port, bool useTls) {
    return std::make_unique<Framing>(settings, makeTcpStream(socket, settings, host, port, useTls), host, port, useTls);
}

TcpStream::TcpStream(int socket, const wxString& host, int port)
    : host(host), port(port), socketFd(socket), connected(socket != -1) {
    // The kernel version, read with uname(2): asking the framework's platform
    // information instead starts helper programs and is not thread-safe.
    const os::KernelVersion kernel = os::kernelVersion();
    // MSG_WAITALL makes read() wait until the whole buffer is filled, or until the end, an error
    // or a shutdown; on kernel 5.1 reads go without it, so read() may return fewer bytes there.
    receiveFlags = (kernel.major == 5 && kernel.minor == 1) ? 0 : MSG_WAITALL;
    if (socket != -1) takePeerAddress();
}

// exchange(-1) leaves -1 behind, so the descriptor is closed once, and finish() and peerHungUp()
// then see no socket.
TcpStream::~TcpStream() { os::closeFd(socketFd.exchange(-1)); }

wxString TcpStream::connect() {
    // Set before any return, so the MAC and port checks below and a failed lookup all report
    // hostUnknown(); it is cleared only once an address was found.
    noAddress = true;
    const wxString portText = wxString::Format("%d", port);
    if (looksLikeMacAddress(host)) {
        wxLogInfo("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }
    // The text is logged as an argument, never as a format: the host appears
    // as given.
    if (port < 0 || port > 65535)
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(os::lookupErrorText(EAI_SERVICE)),
                                host, portText);
    os::TcpConnection link = os::connectTcp(
        std::string(host.mb_str()), static_cast<uint16_t>(port), std::chrono::milliseconds(connectTimeoutMs),
        &closeWaker, [](int err) {
            if (err == EMFILE || err == ENFILE)
                wxLogInfo("Out of file descriptors when creating socket in TCP transport, error %d", err);
            else if (err == ENOMEM || err == ENOBUFS)
                wxLogInfo("No memory is available when creating stock in TCP transport, error %d", err);
        });
    if (link.lookupError != 0)
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s",
                                wxString(os::lookupErrorText(link.lookupError)), host, portText);
    noAddress = false;
    if (!link.ok() || closing) return wxString::Format("Could not connect to %s:%d", host, port);
    // connected is set last, after the descriptor and the peer address, so a thread that sees
    // needsConnect() false finds both in place.
    socketFd = link.fd.release();
    takePeerAddress();
    connected = true;
    return wxString();
}

void TcpStream::takePeerAddress() {
    const os::SocketAddress address = os::peerAddress(socketFd.load());
    // An address that cannot be read leaves peerAddress empty, and peerName() then answers
    // ENOTCONN.
    if (address.empty()) return;
    MutexLock lock(peerLock);
    peerAddress = address;
}

void TcpStream::shut(os::Direction direction) {
    closing = true;
    closeWaker.wake();
    // A layer above that still sends its last word waits on the waker for
    // reads, so only the receiving side is shut then; finish() shuts the rest.
    const int fd = socketFd.load();
    if (fd != -1) os::shutdownSocket(fd, direction);
}

void TcpStream::finish() {
    const int fd = socketFd.load();
    if (fd != -1) os::shutdownSocket(fd, os::Direction::Both);
}

StreamResult TcpStream::read(uint8_t* buffer, size_t length) {
    return readResult(receive(buffer, length, receiveFlags));
}

StreamResult TcpStream::readAvailable(uint8_t* buffer, size_t length, uint8_t* after, size_t afterLength) {
    // Flags 0 return whatever is queued, up to length plus afterLength; `after` is filled only
    // once `buffer` is full.
    return readResult(receive(buffer, length, 0, after, afterLength));
}

int TcpStream::receive(uint8_t* buffer, size_t length, int flags, uint8_t* after, size_t afterLength) {
    // With retry.attempts N, a receive refused for want of buffers is tried N + 1 times in all,
    // each retry after retry.pause; any other error ends it at once.
    const os::NoBufferRetry retry;  // the same rule as sends
    iovec parts[2] = {{buffer, length}, {after, afterLength}};
    for (int attempt = 0;; ++attempt) {
        // The socket blocks, so the call returns with bytes, the end or an
        // error; a shutdown by the close ends it too.
        const os::IoResult r = os::receiveParts(socketFd.load(), parts, after ? 2 : 1, flags);
        if (r.ok()) return static_cast<int>(r.done);
        errno = r.outcome == os::Outcome::Failed ? r.error : EINTR;
        if (errno != ENOBUFS || attempt >= retry.attempts) return -1;
        // A close ends the pause; the reading then ends as for a closed socket.
        if (os::sleepFor(&closeWaker, retry.pause) == os::WaitResult::Woken) {
            errno = EINTR;
            return -1;
        }
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

StreamResult TcpStream::write(const uint8_t* data, size_t length, bool more) {
    const int flags = MSG_DONTWAIT | (more ? MSG_MORE : 0);
    return writeResult(os::sendAll(socketFd.load(), data, length, flags, &closeWaker, os::noDeadline, {}, stallLimit),
                       length);
}

StreamResult TcpStream::writeParts(const iovec* parts, int count, bool more) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].iov_len;
    const int flags = MSG_DONTWAIT | (more ? MSG_MORE : 0);
    return writeResult(
        os::sendAllParts(socketFd.load(), parts, count, flags, &closeWaker, os::noDeadline, {}, stallLimit), length);
}

StreamResult TcpStream::writeSome(const uint8_t* data, size_t length) {
    const os::IoResult r = os::sendOnce(socketFd.load(), data, length, MSG_DONTWAIT);
    if (r.ok() && r.done > 0) {
        sendsOutOfBuffers = 0;
        return StreamResult::done(r.done);
    }
    if (r.ok()) return StreamResult::failed(0);
    const int err = r.error;
    if (err == ENOBUFS) {
        // With attempts N, refusals 1 to N in a row ask the caller to wait (waitWritable then
        // pauses), and refusal N + 1 fails the write.
        if (++sendsOutOfBuffers > os::NoBufferRetry{}.attempts) return StreamResult::failed(err);
        return {StreamStatus::WouldBlock, 0, err, err};
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {StreamStatus::WouldBlock, 0, err, err};
    return StreamResult::failed(err);
}

StreamResult TcpStream::waitWritable(os::Deadline deadline) {
    // As whole writes: a close ends the wait, a socket out of buffers pauses
    // before the next try, and a peer that takes nothing for the stall limit
    // fails the write.
    if (sendsOutOfBuffers.load() > 0) {
        // Polling would report room at once while buffers are short, so the wait is a fixed pause;
        // done(0) sends the caller back to try again. The counter is reset only by a send that
        // gets through.
        const os::NoBufferRetry retry;
        if (os::sleepFor(&closeWaker, retry.pause) == os::WaitResult::Woken) return StreamResult::failed(EINTR);
        return os::Clock::now() >= deadline ? StreamResult::timedOut() : StreamResult::done(0);
    }
    // Example: a deadline 10 s away and a stall limit of 3 s wait at most 3 s; if the socket still
    // has no room, the deadline has not passed and the result is Stalled. A limit of 0 leaves only
    // the deadline.
    const os::Deadline stalled = stallLimit.count() > 0 ? os::deadlineIn(stallLimit) : os::noDeadline;
    switch (os::waitUntil(socketFd.load(), POLLOUT, &closeWaker, std::min(deadline, stalled))) {
        case os::WaitResult::Ready: return StreamResult::done(0);
        case os::WaitResult::Woken: return StreamResult::failed(EINTR);
        case os::WaitResult::TimedOut:
            if (os::Clock::now() >= deadline) return StreamResult::timedOut();
            return StreamResult::stalled();
        case os::WaitResult::Failed: break;
    }
    return StreamResult::failed(errno);
}

StreamResult TcpStream::readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) {
    const int fd = socketFd.load();
    // A close ends the wait early and is reported as WouldBlock with EINTR; the TLS layer turns
    // that into a want-read and then finds closing set.
    switch (os::waitFor(fd, POLLIN, &closeWaker, timeout)) {
        case os::WaitResult::Woken: return {StreamStatus::WouldBlock, 0, EINTR, EINTR};
        case os::WaitResult::TimedOut: return StreamResult::timedOut();
        case os::WaitResult::Failed: return StreamResult::failed(errno);
        case os::WaitResult::Ready: break;
    }
    // The poll reported data, so this receive without waiting gets bytes, the end (0 bytes,
    // Ended), or nothing after all, which becomes WouldBlock with EAGAIN.
    const os::IoResult r = os::receive(fd, buffer, length, MSG_DONTWAIT, nullptr, os::noWait);
    if (r.ok()) return r.done > 0 ? StreamResult::done(r.done) : StreamResult::ended();
    if (r.outcome == os::Outcome::TimedOut) return {StreamStatus::WouldBlock, 0, EAGAIN, EAGAIN};
    return StreamResult::failed(r.error);
}

bool TcpStream::peerHungUp() const {
    const int fd = socketFd.load();
    return fd != -1 && os::peerHasHungUp(fd);
}

int TcpStream::peerName(sockaddr* address, socklen_t* length) {
    MutexLock lock(peerLock);
    if (peerAddress.empty()) {
        errno = ENOTCONN;
        return -1;
    }
    // Works like getpeername: at most *length bytes are copied, and *length is set to the full
    // size, so a caller with a 16-byte buffer and a 28-byte IPv6 address gets 16 bytes and learns
    // 28.
    const socklen_t copied = std::min(*length, peerAddress.length);
    std::memcpy(address, &peerAddress.storage, copied);
    *length = peerAddress.length;
    return 0;
}
