// Chores of IP sockets: a TCP connect by name with a deadline and a waker,
// no-delay, the numeric text of an address, and UDP sockets (multicast
// included). Kept apart from Socket.h, which any family uses, because these
// are the ones that need name lookup and the IP protocol headers.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/Socket.h"

namespace os {

// Sets TCP_NODELAY: small writes go out at once.
IoResult setNoDelay(int fd);

// The numeric host of an IPv4 or IPv6 address ("10.0.0.1", "::1"), without
// the port; empty for any other family.
std::string addressText(const SocketAddress& address);
// Its port (host order); 0 for any other family.
uint16_t addressPort(const SocketAddress& address);

// The numeric text of an address given as its bytes in network order: 4 for
// IPv4 ("192.0.2.7"), 16 for IPv6 ("2001:db8::1", an IPv4-mapped one as
// "::ffff:192.0.2.7"); empty for any other length.
std::string addressText(const void* bytes, size_t length);

// The bytes (network order) of a numeric address text: 4 for dotted IPv4,
// 16 for IPv6 text; length 0 for anything else (names, brackets, a zone).
struct IpAddress {
    uint8_t bytes[16] = {};
    size_t length = 0;
};
IpAddress parseAddress(const std::string& text);

// The numeric host and port texts of an address as getnameinfo gives them
// (an IPv6 host with a scope keeps its "%zone"), or its EAI_* code in
// lookupError (texts then empty).
struct NumericName {
    std::string host;
    std::string service;
    int lookupError = 0;
};
NumericName numericName(const SocketAddress& address);

// What a name lookup found: the addresses in the resolver's order, or its
// EAI_* code in lookupError (the list then empty).
struct Resolved {
    std::vector<SocketAddress> addresses;
    int lookupError = 0;
};
// The wildcard addresses to listen on for TCP at the numeric `service` (port
// "0": the kernel picks one), one per address family this host has
// configured.
Resolved tcpListenAddresses(const std::string& service);
// The IPv4 addresses of `host` (a name or a numeric address) for UDP at
// `service` (a number or a service name).
Resolved udpAddresses(const std::string& host, const std::string& service);

// One IPv4 address of one of this host's interfaces.
struct InterfaceAddress {
    in_addr address{};  // network order
    bool up = false;    // the interface is up
    // Its network's broadcast address (network order), 0.0.0.0 for none
    // (a /31 or /32).
    in_addr broadcast{};
};
// The IPv4 addresses of this host's interfaces, in the system's order; false
// (errno set) when the list cannot be had.
bool ipv4Interfaces(std::vector<InterfaceAddress>& out);

// Whether an address is this host's own: a loopback address, or one a
// socket here can be bound to (IPv4-mapped IPv6 judged as IPv4).
bool isOwnAddress(const IpAddress& address);

// A TCP connect by name: the socket, or why there is none.
struct TcpConnection {
    Fd fd;            // connected, blocking, close-on-exec, no-delay; valid exactly when Done
    IoResult result;  // Failed: the last address's errno (0 when no address could be tried); Woken: the waker
    // getaddrinfo's code (EAI_*) when the name was not resolved (result
    // Failed, error 0); 0 otherwise.
    int lookupError = 0;
    bool ok() const { return result.ok(); }
};

// The text of a lookupError, as gai_strerror gives it.
std::string lookupErrorText(int lookupError);

// Resolves `host` (a name or a numeric address; an IPv6 literal may stand in
// brackets) with the numeric `port` for TCP on the address families this
// host has configured, and tries each address in turn: a socket with
// no-delay, and a connect that ends after `perAddress` or at the wake. The
// first that connects is the result. A wake before or during any try ends it
// Woken, even when that try had just connected. `socketFailed`, when given,
// hears the errno of each address for which no socket could be made (the
// next address is tried).
TcpConnection connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds perAddress,
                         const Waker* waker, const std::function<void(int err)>& socketFailed = {});

// An IPv4 UDP socket, close-on-exec.
struct UdpOptions {
    in_addr address{};  // to bind to (network order); INADDR_ANY by default
    uint16_t port = 0;  // host order; 0: the kernel picks one
    bool reuseAddress = false;
    bool reusePort = false;
    bool nonBlocking = false;
    // Joins the multicast `group` on the interface with address
    // `interface` (both network order); sends to it leave there, with a
    // time-to-live of one hop, and come back to this host's own members.
    bool joinGroup = false;
    in_addr group{};
    in_addr interface {};
};

// The options that only tune the socket (reuse, multicast TTL, loop and
// interface) are set as far as the system allows; failing to join the group,
// to bind or to set the mode fails the whole.
Opened openUdp(const UdpOptions& options);

}  // namespace os
