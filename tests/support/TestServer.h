// Runs tests/support/kxserver.py, the scriptable stand-in for a USB server,
// as a child process and gives tests its port, its command line and the
// frames it received. The process is always reaped by the destructor, and it
// ends by itself when this object's control stream closes. Every time-out
// given here is stretched by kxtest::timeScale().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TestServer {
public:
    struct Options {
        // Scenario as a JSON object (see kxserver.py); "{}" takes the defaults.
        std::string scenarioJson = "{}";
        std::string listenAddress = "127.0.0.1";
        int port = 0;  // 0 lets the server pick one
        bool listen = true;
        // "host:port" of a listening client that the server connects out to.
        std::string connectTo;
        // When not 0, the server runs in the network namespace of this process.
        pid_t netnsPid = 0;
        // With a certificate and key (PEM files) every connection, accepted
        // or connected out, is TLS with the server in the TLS server role.
        // Client certificates are asked for when a CA is given, and required
        // with tlsRequireClientCert.
        std::string tlsCert;
        std::string tlsKey;
        std::string tlsCa;
        bool tlsRequireClientCert = false;
        int maxLifetimeSeconds = 120;
        std::chrono::milliseconds startTimeout{20000};
    };

    // One frame the server received, byte for byte.
    struct Frame {
        int conn = 0;
        int type = -1;  // -1 when the frame held no message byte
        bool compressed = false;
        std::vector<std::uint8_t> frame;    // frame header and body as on the wire
        std::vector<std::uint8_t> message;  // decoded message
        double time = 0;
        // The decoded message's whole length. With "record_bulk_data": false
        // a bulk or isochronous message is recorded by its header and fixed
        // part only: then dataOmitted is set, frame is empty and message
        // holds that head.
        std::size_t length = 0;
        bool dataOmitted = false;

        std::uint32_t payloadLength() const { return u32At(29); }
        std::uint32_t address() const { return u32At(25); }
        std::uint32_t u32At(std::size_t offset) const;
    };

    // Anything else the server noted: connect, close, sent, protocol_error, ...
    // Every field of the record, as text (numbers as written, booleans
    // "true"/"false", null as "null").
    struct Event {
        std::string name;
        int conn = 0;
        double time = 0;
        std::map<std::string, std::string> fields;

        std::string field(const std::string& key) const;
    };

    using FramesPredicate = std::function<bool(const std::vector<Frame>&)>;
    using EventsPredicate = std::function<bool(const std::vector<Event>&)>;

    TestServer() = default;
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Starts the server and waits (bounded) for its port. False with error() set
    // when it did not come up. The server is killed when the thread that
    // started it ends, so start it from the thread that owns this object.
    bool start(const Options& options);
    bool start();
    // Closes the control stream and reaps the process (killed when it lingers).
    void stop();

    bool running() const { return child > 0; }
    int port() const { return listenPort; }
    pid_t pid() const { return child; }
    const std::string& error() const { return lastError; }
    std::string stderrText() const;
    const std::string& recordPath() const { return recordFile; }

    // Sends one command and waits for its answer: true on "OK". Line breaks in
    // the text are sent as blanks, so a JSON argument may span lines.
    bool command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // As command, returning the text after "OK" (empty when none).
    std::optional<std::string> request(const std::string& line,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    std::vector<Frame> frames() const;
    std::vector<Event> events() const;
    bool waitForFrames(const FramesPredicate& predicate, std::chrono::milliseconds timeout);
    bool waitForEvents(const EventsPredicate& predicate, std::chrono::milliseconds timeout);
    // Sends a "flood" command and waits until the server has sent all of it.
    bool floodWhole(const std::string& line, std::chrono::milliseconds timeout);
    // The first received frame of a type on a connection, waiting for it.
    std::optional<Frame> waitForFrame(int conn, int type, std::chrono::milliseconds timeout);

    // Device commands (see kxserver.py), true on "OK".
    bool kick(int conn, std::uint32_t address);
    bool giveBack(int conn, std::uint32_t address);
    bool interrupt(int conn, std::uint32_t address, const std::vector<std::uint8_t>& report);
    // "owner=... configuration=... buffered=... out=... in=... waiting=... reports=... halted=..."
    std::optional<std::string> deviceStatus(int conn, std::uint32_t address);

    static std::string toHex(const std::vector<std::uint8_t>& bytes);
    static std::vector<std::uint8_t> fromHex(const std::string& text);
    // The text as a JSON string literal, quotes included.
    static std::string jsonQuote(const std::string& text);

private:
    bool fail(const std::string& text);
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
    void readRecords(std::vector<Frame>* frames, std::vector<Event>* events) const;

    pid_t child = -1;
    int controlFd = -1;  // the server's stdin
    int outputFd = -1;   // the server's stdout
    int listenPort = -1;
    std::string outputBuffer;
    std::string workDir;
    std::string recordFile;
    std::string scenarioFile;
    std::string stderrFile;
    std::string lastError;
};
