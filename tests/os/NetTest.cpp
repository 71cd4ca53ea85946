// The IP chores on real loopback sockets: a TCP connect by name (connected,
// refused, stalled, woken), UDP datagrams with their source, and address
// texts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/WorkerThread.h"
#include "os/Net.h"
#include "support/OsTestKit.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;

namespace {

// A loopback TCP listener of either family on a free port; invalid when the
// family has no loopback here.
struct AnyListener {
    // The address is value-initialised, so the port is 0 and the kernel picks a free one. The
    // constructor reads that port back after listen.
    explicit AnyListener(int family) {
        fd.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        }
        // Any failure in socket, bind or listen leaves `fd` invalid and `port` 0. That is how
        // callers see that a family has no loopback here.
        if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd.get(), 16) != 0)
            fd.reset();
        if (fd.valid()) port = os::addressPort(os::localAddress(fd.get()));
    }
    os::Fd fd;
    uint16_t port = 0;
};

// This returns -1 when getsockopt fails, a value no option check here expects, so a failed read
// makes the test fail.
int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

}  // namespace

// The bracketed "[::1]" must connect like "::1", and the peer text never has brackets.
TEST(ConnectTcp, ConnectsByAddressTextWithNoDelayBlockingAndCloseOnExec) {
    const struct {
        int family;
        const char* host;
        const char* peerText;
    } cases[] = {
        {AF_INET, "127.0.0.1", "127.0.0.1"},
        {AF_INET6, "::1", "::1"},
        {AF_INET6, "[::1]", "::1"},  // an IPv6 literal in brackets
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        AnyListener listener(c.family);
        // Only IPv6 may lack a loopback; an IPv4 listener that fails to open is itself a test
        // failure.
        if (!listener.fd.valid()) {
            EXPECT_EQ(c.family, AF_INET6) << "no IPv4 loopback";
            continue;
        }
        // The duration bounds each address tried and is stretched by the test time scale. A null
        // waker means nothing can end the connect early.
        os::TcpConnection connection = os::connectTcp(c.host, listener.port, kxtest::scaled(30s), nullptr);
        ASSERT_TRUE(connection.ok()) << connection.result.error << " " << connection.lookupError;
        const int fd = connection.fd.get();
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_FALSE(os::isNonBlocking(fd));
        // The connection is blocking, close-on-exec and has Nagle off (TCP_NODELAY reads back as
        // 1).
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        const os::SocketAddress peer = os::peerAddress(fd);
        EXPECT_EQ(peer.family(), c.family);
        EXPECT_EQ(os::addressText(peer), c.peerText);
        EXPECT_EQ(os::addressPort(peer), listener.port);
        // On loopback the local end has the same address text as the peer.
        EXPECT_EQ(os::addressText(os::localAddress(fd)), c.peerText);
    }
}

TEST(ConnectTcp, RefusedStalledAndWoken) {
    // Bound but not listening: every connect to the port is refused.
    os::Fd refusing(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refusing.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint16_t refusedPort = os::addressPort(os::localAddress(refusing.get()));

    ostest::FullListener full;
    ASSERT_TRUE(full.listener.fd.valid());
    // The listener's accept queue is meant to be full, so a new connect to this port stays in
    // progress instead of completing.
    const uint16_t stalledPort = static_cast<uint16_t>(full.listener.port());

    os::Waker woken;
    // Set in advance, the waker ends the connect at once, so the 30-second bound never comes into
    // play.
    woken.wake();
    // The duration bounds each address. The 50 ms case on the stalled port must end in TimedOut
    // with no error number.
    const struct {
        const char* name;
        uint16_t port;
        const os::Waker* waker;
        std::chrono::milliseconds perAddress;
        os::Outcome outcome;
        int error;
    } cases[] = {
        {"refused", refusedPort, nullptr, kxtest::scaled(30s), os::Outcome::Failed, ECONNREFUSED},
        {"stalled past its time", stalledPort, nullptr, 50ms, os::Outcome::TimedOut, 0},
        {"woken before it starts", stalledPort, &woken, kxtest::scaled(30s), os::Outcome::Woken, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // If the queue never filled, a connect there could succeed, so the stalled cases are
        // skipped.
        if (c.port == stalledPort && !full.full) continue;  // the queue never filled: nothing stalls
        // The host is a numeric text, so no lookup can fail: every case has lookupError 0 and no
        // descriptor.
        const os::TcpConnection connection = os::connectTcp("127.0.0.1", c.port, c.perAddress, c.waker);
        EXPECT_EQ(connection.result.outcome, c.outcome);
        EXPECT_EQ(connection.result.error, c.error);
        EXPECT_EQ(connection.lookupError, 0);
        EXPECT_FALSE(connection.fd.valid());
    }
}

TEST(ConnectTcp, AWakeEndsAConnectInProgress) {
    ostest::FullListener full;
    ASSERT_TRUE(full.listener.fd.valid());
    if (!full.full) GTEST_SKIP() << "the loopback listener's queue never filled";
    os::Waker waker;
    std::atomic<pid_t> tid{0};
    os::TcpConnection connection;
    WorkerThread connector;
    ASSERT_TRUE(connector.start("connector", [&](WorkerThread&) {
        tid = ostest::threadId();
        // With os::forever as the bound, only the wake can end this connect, so the Woken result
        // shows that a connect already in progress stops.
        connection = os::connectTcp("127.0.0.1", static_cast<uint16_t>(full.listener.port()), os::forever, &waker);
    }));
    EXPECT_TRUE(ostest::waitUntilAsleep(tid));
    waker.wake();
    connector.join();
    EXPECT_EQ(connection.result.outcome, os::Outcome::Woken);
    EXPECT_FALSE(connection.fd.valid());
}

TEST(ConnectTcp, ANameThatDoesNotResolveSaysWhy) {
    // No lookup leaves the machine: an empty name is refused by the resolver.
    const os::TcpConnection connection = os::connectTcp("", 1, 1s, nullptr);
    EXPECT_EQ(connection.result.outcome, os::Outcome::Failed);
    EXPECT_NE(connection.lookupError, 0);
    EXPECT_FALSE(os::lookupErrorText(connection.lookupError).empty());
}

TEST(Udp, DatagramsCarryTheirSourceAndReceivesWaitAsTold) {
    os::UdpOptions options;
    options.address.s_addr = htonl(INADDR_LOOPBACK);
    options.reuseAddress = true;
    // Both sockets are bound to loopback with address reuse. The same options made non-blocking
    // give the second socket, so the two differ only in blocking mode.
    os::Opened a = os::openUdp(options);
    options.nonBlocking = true;
    os::Opened b = os::openUdp(options);
    ASSERT_TRUE(a.ok() && b.ok()) << a.result.error << " " << b.result.error;
    EXPECT_FALSE(os::isNonBlocking(a.fd.get()));
    EXPECT_TRUE(os::isNonBlocking(b.fd.get()));
    const os::SocketAddress aAddress = os::localAddress(a.fd.get());
    const os::SocketAddress bAddress = os::localAddress(b.fd.get());
    EXPECT_EQ(os::addressText(bAddress), "127.0.0.1");
    ASSERT_NE(os::addressPort(bAddress), 0);

    const char text[] = "datagram";
    const os::IoResult sent = os::sendTo(a.fd.get(), text, sizeof text, bAddress);
    ASSERT_TRUE(sent.ok()) << sent.error;
    // sizeof text includes the NUL, so the 8 letters plus 1 give 9 bytes sent and received.
    EXPECT_EQ(sent.done, sizeof text);
    char buffer[64] = {};
    os::SocketAddress source;
    // receiveFrom fills `source` with the sender's address, which must be a's loopback address and
    // port.
    const os::IoResult got =
        os::receiveFrom(b.fd.get(), buffer, sizeof buffer, 0, source, nullptr, os::deadlineIn(kxtest::scaled(30s)));
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.done, sizeof text);
    EXPECT_STREQ(buffer, text);
    EXPECT_EQ(os::addressText(source), "127.0.0.1");
    EXPECT_EQ(os::addressPort(source), os::addressPort(aAddress));

    // Nothing more waits: no wait, a deadline, a wake.
    os::Waker waker;
    waker.wake();
    const struct {
        const char* name;
        const os::Waker* waker;
        os::Deadline deadline;
        os::Outcome outcome;
    } empty[] = {
        {"no wait", nullptr, os::noWait, os::Outcome::TimedOut},
        {"deadline", nullptr, os::deadlineIn(20ms), os::Outcome::TimedOut},
        {"woken", &waker, os::noDeadline, os::Outcome::Woken},
    };
    // Socket b is non-blocking, so each outcome comes from receiveFrom's own handling of the waker
    // and deadline, not from the socket blocking.
    for (const auto& c : empty) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os::receiveFrom(b.fd.get(), buffer, sizeof buffer, 0, source, c.waker, c.deadline).outcome,
                  c.outcome);
    }
}

TEST(Udp, AGroupThatCannotBeJoinedGivesNoSocket) {
    os::UdpOptions options;
    options.joinGroup = true;
    // The loopback address is not a multicast group, so joining it fails, and openUdp returns
    // Failed with an error number and no descriptor.
    options.group.s_addr = htonl(INADDR_LOOPBACK);  // no multicast group
    options.interface.s_addr = htonl(INADDR_LOOPBACK);
    const os::Opened opened = os::openUdp(options);
    EXPECT_EQ(opened.result.outcome, os::Outcome::Failed);
    EXPECT_NE(opened.result.error, 0);
    EXPECT_FALSE(opened.fd.valid());
}

TEST(AddressText, OnlyIpAddressesHaveOne) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(5353);
    in.sin_addr.s_addr = htonl(0xE00000FB);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    // A local-family address has no IP text and port 0, and so does a default SocketAddress; both
    // give "" and 0.
    sockaddr un{};
    un.sa_family = AF_UNIX;
    const struct {
        os::SocketAddress address;
        const char* text;
        uint16_t port;
    } cases[] = {
        {os::SocketAddress(in), "224.0.0.251", 5353},
        {os::SocketAddress(in6), "2001:db8::1", 80},
        {os::SocketAddress(un), "", 0},
        {os::SocketAddress(), "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::addressText(c.address), c.text);
        EXPECT_EQ(os::addressPort(c.address), c.port);
    }
}

// Numeric texts to bytes and back: only plain IPv4 and IPv6 texts are
// addresses (a name, brackets or a zone are not), and the text given back
// is the normal form, an IPv4-mapped address included.
TEST(AddressText, BytesAndTextBothWays) {
    // `length` is the number of address bytes, 4 or 16, and 0 means the text is not an address.
    // `back` is the normal form: lower case with zero groups folded, as in "2001:DB8:0:0::1"
    // becoming "2001:db8::1".
    const struct {
        const char* text;
        size_t length;
        const char* back;
    } cases[] = {
        {"192.0.2.7", 4, "192.0.2.7"},
        {"2001:DB8:0:0::1", 16, "2001:db8::1"},
        {"::1", 16, "::1"},
        {"::ffff:192.0.2.7", 16, "::ffff:192.0.2.7"},
        {"[::1]", 0, ""},
        {"fe80::1%lo", 0, ""},
        {"192.0.2.256", 0, ""},
        {"192.0.2", 0, ""},
        {"example.org", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const os::IpAddress parsed = os::parseAddress(c.text);
        EXPECT_EQ(parsed.length, c.length);
        if (parsed.length) {
            EXPECT_EQ(os::addressText(parsed.bytes, parsed.length), c.back);
        }
    }
    // Only lengths 4 and 16 are address sizes; any other length gives empty text, even though the
    // bytes would make a valid IPv4 prefix.
    const uint8_t bytes[16] = {192, 0, 2, 7};
    for (size_t length : {0, 3, 5, 15, 17}) EXPECT_EQ(os::addressText(bytes, length), "") << length;
}

// The numeric name of a peer as the listener logs it: an IPv6 host with a
// scope keeps its zone; a cut address has none.
TEST(AddressText, NumericNamesKeepTheZone) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(5353);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(80);
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
    // The copy keeps the family and port 80, then becomes a link-local address with scope 1. Its
    // host text must end in "%" and the name of interface 1.
    sockaddr_in6 scoped = mapped;
    inet_pton(AF_INET6, "fe80::1", &scoped.sin6_addr);
    scoped.sin6_scope_id = 1;
    char zone[IF_NAMESIZE] = "";
    ASSERT_NE(if_indextoname(1, zone), nullptr);
    const struct {
        os::SocketAddress address;
        std::string host, service;
    } cases[] = {
        {os::SocketAddress(in), "127.0.0.1", "5353"},
        {os::SocketAddress(mapped), "::ffff:192.0.2.7", "80"},
        {os::SocketAddress(scoped), std::string("fe80::1%") + zone, "80"},
    };
    for (const auto& c : cases) {
        const os::NumericName name = os::numericName(c.address);
        EXPECT_EQ(name.lookupError, 0) << c.host;
        EXPECT_EQ(name.host, c.host);
        EXPECT_EQ(name.service, c.service);
    }
    // The address is cut to 4 bytes, shorter than a sockaddr_in, so the lookup fails and host and
    // service stay empty.
    const os::NumericName cut = os::numericName(os::SocketAddress(reinterpret_cast<const sockaddr*>(&in), 4));
    EXPECT_NE(cut.lookupError, 0);
    EXPECT_EQ(cut.host, "");
    EXPECT_EQ(cut.service, "");
}

// Lookups: the rendezvous service is reached over IPv4 only; a listener
// gets wildcard addresses with the port asked for, given as a number.
TEST(Resolve, UdpIsIPv4AndListenersGetWildcards) {
    const os::Resolved byNumber = os::udpAddresses("127.0.0.1", "53");
    ASSERT_EQ(byNumber.lookupError, 0);
    ASSERT_FALSE(byNumber.addresses.empty());
    for (const os::SocketAddress& a : byNumber.addresses) {
        EXPECT_EQ(a.family(), AF_INET);
        EXPECT_EQ(os::addressText(a), "127.0.0.1");
        EXPECT_EQ(os::addressPort(a), 53);
    }
    // Only IPv4 is looked up, so the IPv6 loopback text gives a lookup error with readable text
    // and no addresses.
    const os::Resolved v6 = os::udpAddresses("::1", "53");
    EXPECT_NE(v6.lookupError, 0);
    EXPECT_TRUE(v6.addresses.empty());
    EXPECT_FALSE(os::lookupErrorText(v6.lookupError).empty());

    const os::Resolved listen = os::tcpListenAddresses("0");
    ASSERT_EQ(listen.lookupError, 0);
    for (const os::SocketAddress& a : listen.addresses) {
        EXPECT_TRUE(os::addressText(a) == "0.0.0.0" || os::addressText(a) == "::") << os::addressText(a);
        EXPECT_EQ(os::addressPort(a), 0);
    }
    EXPECT_NE(os::tcpListenAddresses("http").lookupError, 0);  // numbers only
}

TEST(Resolve, InterfacesIncludeTheLoopback) {
    std::vector<os::InterfaceAddress> interfaces;
    // The list must hold the loopback address marked up; if it appears more than once, the last
    // entry's flag decides.
    ASSERT_TRUE(os::ipv4Interfaces(interfaces));
    bool loopback = false;
    for (const os::InterfaceAddress& a : interfaces)
        if (a.address.s_addr == htonl(INADDR_LOOPBACK)) loopback = a.up;
    EXPECT_TRUE(loopback);
}
