// Network namespaces made by a test, for traffic that must not leave the
// test: multicast DNS between a browser and a responder on a veth pair.
//
//     NETLAB_SKIP_UNLESS_POSSIBLE();
//     netlab::VethLab lab;                       // two namespaces, one link
//     ASSERT_TRUE(lab.up()) << lab.error();
//     { netlab::ScopedNetns in(lab.client()); /* threads made here live there */ }
//     netlab::Child c = netlab::spawnIn(lab.server(), {"/usr/bin/python3", ...});
//
// A namespace lives as long as its descriptor is open (closed by the
// destructor, or by the kernel when the test process dies), so nothing is
// left behind on the host: no named namespace, no interface, no route. The
// interfaces and addresses exist only inside those namespaces, so fixed names
// cannot clash between parallel runs. Time-outs given here are stretched by
// kxtest::timeScale().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace netlab {

// Why namespaces with links cannot be made here, or nothing.
std::optional<std::string> skipReason();

#define NETLAB_SKIP_UNLESS_POSSIBLE()                                                         \
    do {                                                                                      \
        if (const auto netlabSkipReason_ = ::netlab::skipReason())                            \
            GTEST_SKIP() << "needs new network namespaces and ip(8): " << *netlabSkipReason_; \
    } while (0)

// A fresh network namespace with only a loopback interface (down).
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // A path any process may open to reach it (for "ip link ... netns").
    std::string path() const;

private:
    int fd_ = -1;
};

// Moves the calling thread into a namespace until the end of the scope.
// Sockets and threads created meanwhile belong to that namespace.
class ScopedNetns {
public:
    explicit ScopedNetns(const NetNamespace& ns);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;
    bool entered() const { return entered_; }

private:
    int previous_ = -1;
    bool entered_ = false;
};

// A process started in a namespace. Its standard input is a pipe that the
// destructor closes before it kills and reaps the process.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits (bounded) for a whole line on standard output; the line without
    // its newline, or nothing when the process ended or the time ran out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Writes `line` and a newline to its standard input.
    bool writeLine(const std::string& line);
    // Everything on standard error so far (read without waiting).
    std::string stderrText();
    // Reaps the process; -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout);
    // SIGTERM, a bounded wait, then SIGKILL.
    void stop();

private:
    friend Child spawnIn(const NetNamespace& ns, const std::vector<std::string>& argv);
    void drainErr();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
    int status_ = -1;
};

// Starts argv (argv[0] an absolute path) in `ns`. The child dies with the
// thread that started it.
Child spawnIn(const NetNamespace& ns, const std::vector<std::string>& argv);

// Runs a command to its end in `ns`; true on exit status 0. `output` gets
// standard error when it fails.
bool runIn(const NetNamespace& ns, const std::vector<std::string>& argv, std::string* output = nullptr);

// The path of ip(8), or empty.
std::string ipCommand();

// Debian's avahi-daemon as an mDNS responder, kept off the host: it runs in
// `ns` and in a mount namespace of its own, where /etc/avahi and /run hold
// only the files staged under `stageDir` (created). Publishes on "kxs0".
constexpr const char* avahiDaemon = "/usr/sbin/avahi-daemon";
std::string avahiService(const std::string& name, int port, const std::vector<std::string>& txt);
// Starts the daemon with one static service and waits (bounded) until it
// has announced it; on failure the result is not valid() and `error` says why.
Child startAvahi(const NetNamespace& ns, const std::string& stageDir, const std::string& hostName,
                 const std::string& service, std::string& error);

// Two namespaces joined by a veth pair with multicast on:
// server side "kxs0" 10.99.7.1/24, client side "kxc0" 10.99.7.2/24.
class VethLab {
public:
    static constexpr const char* serverAddress = "10.99.7.1";
    static constexpr const char* clientAddress = "10.99.7.2";
    static constexpr const char* serverInterface = "kxs0";
    static constexpr const char* clientInterface = "kxc0";

    bool up();
    const std::string& error() const { return error_; }
    const NetNamespace& server() const { return server_; }
    const NetNamespace& client() const { return client_; }

private:
    NetNamespace server_;
    NetNamespace client_;
    std::string error_;
};

// One namespace holding both ends of a veth pair: "kxq0" (10.99.8.1/24,
// multicast on) and its peer "kxq1" without address. A browser there opens a
// socket on kxq0 and waits; nothing listens on the other end.
class QuietLab {
public:
    bool up();
    const std::string& error() const { return error_; }
    const NetNamespace& ns() const { return ns_; }

private:
    NetNamespace ns_;
    std::string error_;
};

}  // namespace netlab
