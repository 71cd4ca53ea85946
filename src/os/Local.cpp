#include "os/Local.h"

#include <linux/netlink.h>
#include <sys/un.h>

#include <cerrno>

namespace os {

Opened openLocalStream() { return openSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK); }

namespace {

static_assert(maxLocalPath == sizeof(sockaddr_un::sun_path) - 1, "a local address's path");

// The address of `path`, or false when it does not fit.
bool localAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() > maxLocalPath) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

IoResult bindLocal(int fd, const std::string& path) {
    sockaddr_un address;
    if (!localAddress(path, address)) return IoResult::failed(ENAMETOOLONG);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return IoResult::failed(errno);
    return IoResult{};
}

IoResult listenOn(int fd, int backlog) {
    if (::listen(fd, backlog) != 0) return IoResult::failed(errno);
    return IoResult{};
}

IoResult connectLocal(int fd, const std::string& path, const Waker* waker, Deadline deadline,
                      std::chrono::milliseconds retry) {
    sockaddr_un address;
    if (!localAddress(path, address)) return IoResult::failed(ENAMETOOLONG);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) return IoResult::failed(err);
        if (sleepFor(waker, retry) == WaitResult::Woken) return IoResult{Outcome::Woken, 0, 0};
        if (Clock::now() >= deadline) return IoResult{Outcome::TimedOut, 0, 0};
    }
    return IoResult{};
}

Opened openUeventSocket() {
    Opened opened = openSocket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (!opened.ok()) return opened;
    // The credentials tell a kernel event from a datagram another process
    // sent straight to this socket.
    const int on = 1;
    (void)setsockopt(opened.fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return opened;
}

IoResult bindUevents(int fd, uint32_t groups, uint32_t& portId) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;  // the kernel picks a free port id
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return IoResult::failed(errno);
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) local.nl_pid = 0;
    portId = local.nl_pid;
    return IoResult{};
}

Uevent receiveUevent(int fd, void* buffer, size_t length) {
    Uevent event{};
    sockaddr_nl from{};
    iovec io{buffer, length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    for (;;) {
        const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (received >= 0) {
            event.result = IoResult{Outcome::Done, 0, static_cast<size_t>(received)};
            break;
        }
        if (errno == EINTR) continue;
        event.result =
            errno == EAGAIN || errno == EWOULDBLOCK ? IoResult{Outcome::TimedOut, 0, 0} : IoResult::failed(errno);
        return event;
    }
    event.senderPort = from.nl_pid;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            event.credentialsGiven = true;
            event.senderUid = credentials.uid;
        }
    }
    return event;
}

}  // namespace os
