#include "os/Net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "os/Fd.h"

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

std::string addressText(const void* bytes, size_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    if (length != 4 && length != 16) return std::string();
    if (!inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text)) return std::string();
    return text;
}

IpAddress parseAddress(const std::string& text) {
    IpAddress out;
    if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1)
        out.length = 4;
    else if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1)
        out.length = 16;
    return out;
}

NumericName numericName(const SocketAddress& address) {
    NumericName name;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    name.lookupError = getnameinfo(address.get(), address.length, host, sizeof host, service, sizeof service,
                                   NI_NUMERICHOST | NI_NUMERICSERV);
    if (name.lookupError == 0) {
        name.host = host;
        name.service = service;
    }
    return name;
}

std::string lookupErrorText(int lookupError) { return gai_strerror(lookupError); }

namespace {

// getaddrinfo; errno stays as it left it.
Resolved resolve(const char* host, const std::string& service, const addrinfo& hints) {
    Resolved resolved;
    addrinfo* list = nullptr;
    resolved.lookupError = getaddrinfo(host, service.c_str(), &hints, &list);
    if (resolved.lookupError != 0) return resolved;
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
    for (const addrinfo* a = list; a; a = a->ai_next) resolved.addresses.emplace_back(a->ai_addr, a->ai_addrlen);
    return resolved;
}

bool woken(const Waker* waker) { return waker && waker->signalled(); }

}  // namespace

Resolved tcpListenAddresses(const std::string& service) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return resolve(nullptr, service, hints);
}

Resolved udpAddresses(const std::string& host, const std::string& service) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    return resolve(host.c_str(), service, hints);
}

bool ipv4Interfaces(std::vector<InterfaceAddress>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress found{reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr,
                               (a->ifa_flags & IFF_UP) != 0};
        // The network's all-ones address, whether or not the interface
        // was given one: /31 and /32 networks have none.
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
            const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
            if (~mask > 1u) found.broadcast.s_addr = htonl(ntohl(found.address.s_addr) | ~mask);
        }
        out.push_back(found);
    }
    freeifaddrs(list);
    return true;
}

bool isOwnAddress(const IpAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const uint8_t* b = address.bytes;
    const bool mapped = address.length == 16 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(b));
    if (address.length == 4 || mapped) {
        if (mapped) b += 12;
        if (b[0] == 127) return true;
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, b, 4);
        length = sizeof v4;
    } else if (address.length == 16) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, b, 16);
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
        length = sizeof v6;
    } else {
        return false;
    }
    // Only an address of this host's can be bound (port 0: nothing is taken).
    const Fd probe(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe.valid() && ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0;
}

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
    const Resolved found = resolve(name.c_str(), std::to_string(port), hints);
    if (found.lookupError != 0) {
        connection.lookupError = found.lookupError;
        connection.result = IoResult{Outcome::Failed, found.lookupError == EAI_SYSTEM ? errno : 0, 0};
        return connection;
    }
    connection.result = IoResult{Outcome::Failed, 0, 0};
    for (const SocketAddress& a : found.addresses) {
        if (woken(waker)) {
            connection.result = IoResult{Outcome::Woken, 0, 0};
            break;
        }
        Opened opened = openSocket(a.family(), SOCK_STREAM, IPPROTO_TCP);
        if (!opened.ok()) {
            connection.result = opened.result;
            if (socketFailed) socketFailed(opened.result.error);
            continue;
        }
        // The socket is blocking here and is left blocking by the connect.
        IoResult r = setNoDelay(opened.fd.get());
        if (r.ok()) r = connectWithDeadline(opened.fd.get(), a.get(), a.length, deadlineIn(perAddress), waker);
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
