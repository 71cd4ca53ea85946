#include "os/Net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <cerrno>

namespace os {

IoResult setNoDelay(int fd) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return IoResult::failed(errno);
    return IoResult{};
}

std::string addressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        const sockaddr_in in = address.as<sockaddr_in>();
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return text;
    } else if (address.family() == AF_INET6) {
        const sockaddr_in6 in6 = address.as<sockaddr_in6>();
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return text;
    }
    return std::string();
}

uint16_t addressPort(const SocketAddress& address) {
    if (address.family() == AF_INET) return ntohs(address.as<sockaddr_in>().sin_port);
    if (address.family() == AF_INET6) return ntohs(address.as<sockaddr_in6>().sin6_port);
    return 0;
}

std::string lookupErrorText(int lookupError) { return gai_strerror(lookupError); }

namespace {

// The addresses getaddrinfo gave, freed whichever way the connect ends.
struct AddressList {
    addrinfo* first = nullptr;
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() {
        if (first) freeaddrinfo(first);
    }
};

bool woken(const Waker* waker) { return waker && waker->signalled(); }

}  // namespace

TcpConnection connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds perAddress,
                         const Waker* waker, const std::function<void(int err)>& socketFailed) {
    TcpConnection connection;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    // A bracketed IPv6 literal is looked up without its brackets.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const std::string name = bracketed ? host.substr(1, host.size() - 2) : host;
    const std::string service = std::to_string(port);
    AddressList list;
    if (const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list.first)) {
        connection.lookupError = rc;
        connection.result = IoResult{Outcome::Failed, rc == EAI_SYSTEM ? errno : 0, 0};
        return connection;
    }
    connection.result = IoResult{Outcome::Failed, 0, 0};
    for (const addrinfo* a = list.first; a; a = a->ai_next) {
        if (woken(waker)) {
            connection.result = IoResult{Outcome::Woken, 0, 0};
            break;
        }
        Opened opened = openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!opened.ok()) {
            connection.result = opened.result;
            if (socketFailed) socketFailed(opened.result.error);
            continue;
        }
        // The socket is blocking here and is left blocking by the connect.
        IoResult r = setNoDelay(opened.fd.get());
        if (r.ok()) r = connectWithDeadline(opened.fd.get(), a->ai_addr, a->ai_addrlen, deadlineIn(perAddress), waker);
        if (r.ok() && woken(waker)) r = IoResult{Outcome::Woken, 0, 0};
        connection.result = r;
        if (r.ok()) {
            connection.fd = std::move(opened.fd);
            break;
        }
        if (r.outcome == Outcome::Woken) break;
    }
    if (connection.result.outcome == Outcome::Failed) errno = connection.result.error;
    return connection;
}

namespace {

// For the options that only tune a socket: it works without them.
void tune(int fd, int level, int option, const void* value, socklen_t length) {
    (void)setsockopt(fd, level, option, value, length);
}

}  // namespace

Opened openUdp(const UdpOptions& options) {
    Opened opened = openSocket(AF_INET, SOCK_DGRAM);
    if (!opened.ok()) return opened;
    const int fd = opened.fd.get();
    const int one = 1;
    if (options.reuseAddress) tune(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options.reusePort) tune(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    auto fail = [&opened](int err) {
        opened.fd.reset();
        opened.result = IoResult::failed(err);
        return std::move(opened);
    };
    if (options.joinGroup) {
        tune(fd, IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one);
        tune(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
        ip_mreq membership{};
        membership.imr_multiaddr = options.group;
        membership.imr_interface = options.interface;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return fail(errno);
        tune(fd, IPPROTO_IP, IP_MULTICAST_IF, &options.interface, sizeof options.interface);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = options.address;
    local.sin_port = htons(options.port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(errno);
    if (options.nonBlocking) {
        const IoResult set = setNonBlocking(fd, true);
        if (!set.ok()) return fail(set.error);
    }
    return opened;
}

}  // namespace os
