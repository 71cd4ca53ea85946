/*
 * Runs the scripted Python server as a child process and drives it. Commands are single lines sent
 * over a socket that becomes the server's stdin, and replies are lines read from a pipe on its
 * stdout. The server's record file of one-JSON-object-per-line entries is reread and split into
 * Frames and Events, and the wait helpers poll it until a deadline scaled by TimeScale. start must
 * succeed before request and command work. stop closes the control stream, reaps or kills the
 * child, and may be called again; the destructor also removes the work files.
 */
#include "support/TestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TimeScale.h"

#ifndef KX_SOURCE_DIR
#error "KX_SOURCE_DIR must name the source tree"
#endif

namespace {

constexpr const char* kPython = "/usr/bin/python3";
// The pause between record-file rereads in the wait helpers and between waitpid checks in stop.
constexpr auto kPollStep = std::chrono::milliseconds(5);

// Setting the descriptor to -1 makes repeated calls harmless; readLine and request treat -1 as
// closed.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Minimal reader for the flat JSON objects of the record file: string,
// number, true/false/null values only, which is all the server writes.
struct FlatJson {
    // Example: {"conn": 2, "type": null} stores conn as "2" and type as "null", both with isString
    // false.
    std::map<std::string, std::string> values;  // strings unescaped, others as written
    std::map<std::string, bool> isString;
};

bool parseString(const std::string& s, std::size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return false;
        char e = s[i++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                unsigned code = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                i += 4;
                // The server writes ASCII only; anything wider is kept as UTF-8 of
                // the code unit, which is enough for reading texts in tests.
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: out += e; break;
        }
    }
    return false;
}

// Only spaces and tabs are skipped; readRecords has already split lines at each newline.
void skipSpace(const std::string& s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Parses one object and returns at its first closing brace, ignoring anything after it. The guard
// caps an object at 10000 keys. Unquoted values are taken as written up to the next comma or
// brace, with trailing spaces trimmed. Example: {"time": 1.5 , "ok": true} gives time "1.5" and ok
// "true".
std::optional<FlatJson> parseFlatObject(const std::string& s) {
    FlatJson result;
    std::size_t i = 0;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    for (int guard = 0; guard < 10000; ++guard) {
        skipSpace(s, i);
        if (i < s.size() && s[i] == '}') return result;
        std::string key;
        if (!parseString(s, i, key)) return std::nullopt;
        skipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        ++i;
        skipSpace(s, i);
        std::string value;
        bool quoted = i < s.size() && s[i] == '"';
        if (quoted) {
            if (!parseString(s, i, value)) return std::nullopt;
        } else {
            std::size_t start = i;
            while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
            value = s.substr(start, i - start);
            while (!value.empty() && value.back() == ' ') value.pop_back();
        }
        // A repeated key keeps its last value.
        result.values[key] = value;
        result.isString[key] = quoted;
        skipSpace(s, i);
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') return result;
        return std::nullopt;
    }
    return std::nullopt;
}

// A file that cannot be opened reads as an empty string.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Little-endian, and 0 when fewer than four bytes lie at offset. Example: bytes 05 00 00 00 at the
// offset give 5.
std::uint32_t TestServer::Frame::u32At(std::size_t offset) const {
    if (message.size() < offset + 4) return 0;
    return static_cast<std::uint32_t>(message[offset]) | (static_cast<std::uint32_t>(message[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(message[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(message[offset + 3]) << 24);
}

// A missing key and a key with an empty value both give the empty string.
std::string TestServer::Event::field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// stop runs first so the server no longer writes into the files. rmdir removes only an empty
// directory, so the three known files are unlinked before it.
TestServer::~TestServer() {
    stop();
    for (const std::string& file : {recordFile, scenarioFile, stderrFile}) {
        if (!file.empty()) ::unlink(file.c_str());
    }
    if (!workDir.empty()) ::rmdir(workDir.c_str());
}

// Saves the text for error() and returns false, so callers can write return fail(...).
bool TestServer::fail(const std::string& text) {
    lastError = text;
    return false;
}

bool TestServer::start() { return start(Options()); }

// A second start while a child runs is refused. The work directory goes under TMPDIR when that
// variable is set and non-empty, and under /tmp otherwise.
bool TestServer::start(const Options& options) {
    if (child > 0) return fail("already started");
    const char* tmp = std::getenv("TMPDIR");
    std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxserver.XXXXXX";
    std::vector<char> dirBuffer(dirTemplate.begin(), dirTemplate.end());
    dirBuffer.push_back('\0');
    if (!::mkdtemp(dirBuffer.data())) return fail(std::string("mkdtemp: ") + std::strerror(errno));
    workDir = dirBuffer.data();
    recordFile = workDir + "/record.jsonl";
    scenarioFile = workDir + "/scenario.json";
    stderrFile = workDir + "/stderr.txt";
    {
        std::ofstream scenario(scenarioFile, std::ios::binary);
        scenario << options.scenarioJson;
        if (!scenario) return fail("cannot write the scenario file");
    }

    // Everything the child needs is prepared here: between fork and exec it
    // only makes system calls.
    std::vector<std::string> args = {kPython,          std::string(KX_SOURCE_DIR) + "/tests/support/kxserver.py",
                                     "--record",       recordFile,
                                     "--scenario",     scenarioFile,
                                     "--max-lifetime", std::to_string(options.maxLifetimeSeconds)};
    // The server either listens on the given address and port (0 and the like are passed through
    // unchanged) or opens no listener at all.
    if (options.listen) {
        args.insert(args.end(), {"--listen", options.listenAddress, "--port", std::to_string(options.port)});
    } else {
        args.push_back("--no-listen");
    }
    if (!options.connectTo.empty()) args.insert(args.end(), {"--connect", options.connectTo});
    if (!options.tlsCert.empty()) {
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
        if (!options.tlsCa.empty()) args.insert(args.end(), {"--tls-ca", options.tlsCa});
        if (options.tlsRequireClientCert) args.push_back("--tls-require-client-cert");
    }
    // The argv pointers point into args' strings, so args must stay unchanged until execv.
    // Building them before fork leaves the child only system calls to make.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The namespace is opened in the parent but entered only in the child, so the test process
    // stays in its own network namespace.
    int netnsFd = -1;
    if (options.netnsPid > 0) {
        std::string nsPath = "/proc/" + std::to_string(options.netnsPid) + "/ns/net";
        netnsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (netnsFd < 0) return fail("open " + nsPath + ": " + std::strerror(errno));
    }
    // Every descriptor here is close-on-exec, so none leaks into other programs. In the child,
    // dup2 makes the copies at 0, 1 and 2 inheritable.
    int errFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int control[2] = {-1, -1};
    int output[2] = {-1, -1};
    // execStatus carries the child's errno back if exec fails; on success exec closes its write
    // end, and the parent reads end-of-file.
    int execStatus[2] = {-1, -1};
    // The control stream is a socket so that writing to a server that died
    // gives EPIPE (MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
    bool ready = errFd >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) == 0 &&
                 ::pipe2(output, O_CLOEXEC) == 0 && ::pipe2(execStatus, O_CLOEXEC) == 0;
    if (!ready) {
        // errno is captured before the closeFd calls below can change it.
        std::string reason = std::strerror(errno);
        for (int* fd :
             {&netnsFd, &errFd, &control[0], &control[1], &output[0], &output[1], &execStatus[0], &execStatus[1]})
            closeFd(*fd);
        return fail("cannot create the server's streams: " + reason);
    }

    // The parent pid is taken before fork so the child can check later whether it was orphaned.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        int failure = 0;
        if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) failure = errno;
        // The control socket becomes the server's stdin, the output pipe its stdout, and the
        // stderr file its stderr.
        if (!failure && (::dup2(control[1], 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(errFd, 2) < 0))
            failure = errno;
        if (!failure) {
            // Descriptors that other code left inheritable must not keep its
            // sockets alive in the server.
#ifdef SYS_close_range
            ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // PR_SET_PDEATHSIG acts only on a later parent death, so a parent that already exited
            // is caught by comparing getppid.
            if (::getppid() != parent) ::_exit(127);
            ::execv(kPython, argv.data());
            // execv returns only on failure.
            failure = errno;
        }
        // _exit, not exit, so the forked copy runs none of the parent's atexit handlers or stream
        // flushes.
        ssize_t ignored = ::write(execStatus[1], &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    // errno is read before closeFd can overwrite it.
    std::string forkError = pid < 0 ? std::strerror(errno) : "";
    // The parent closes the child's ends; without this, the output and execStatus pipes would
    // never reach end-of-file when the child exits.
    for (int* fd : {&netnsFd, &errFd, &control[1], &output[1], &execStatus[1]}) closeFd(*fd);
    if (pid < 0) {
        for (int* fd : {&control[0], &output[0], &execStatus[0]}) closeFd(*fd);
        return fail("fork: " + forkError);
    }
    child = pid;
    controlFd = control[0];
    outputFd = output[0];
    ::fcntl(outputFd, F_SETFL, O_NONBLOCK);

    // This read blocks until exec either succeeds (end-of-file, got 0) or fails. Example: a
    // missing interpreter makes the child write ENOENT, got is 4, and start fails with "No such
    // file or directory".
    int childErrno = 0;
    ssize_t got = -1;
    do {
        got = ::read(execStatus[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    closeFd(execStatus[0]);
    if (got == static_cast<ssize_t>(sizeof childErrno)) {
        stop();
        return fail(std::string("starting the server failed: ") + std::strerror(childErrno));
    }

    auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(options.startTimeout);
    std::optional<std::string> line = readLine(deadline);
    // The first stdout line must be "PORT <n>"; for "PORT 40123", atoi from offset 5 gives 40123.
    if (!line || line->rfind("PORT ", 0) != 0) {
        std::string why = line ? "unexpected output \"" + *line + "\"" : "no port announced";
        stop();
        return fail("the server did not start (" + why + "): " + stderrText());
    }
    listenPort = std::atoi(line->c_str() + 5);
    return true;
}

void TestServer::stop() {
    // With stdin closed the server sees end-of-file and exits by itself; SIGKILL is used only if
    // it has not done so within the grace period.
    closeFd(controlFd);  // the server exits when its control stream ends
    if (child > 0) {
        int status = 0;
        bool reaped = false;
        auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(std::chrono::seconds(2));
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(child, &status, WNOHANG);
            // A waitpid error other than EINTR, such as ECHILD, also ends the wait, so stop never
            // loops on a child it cannot reap.
            if (r == child || (r < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        if (!reaped) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        }
        child = -1;
    }
    closeFd(outputFd);
    // Resetting the port and descriptors lets stop run again, from the destructor, without effect.
    listenPort = -1;
}

// Empty before start, since no stderr file has been named yet.
std::string TestServer::stderrText() const { return stderrFile.empty() ? std::string() : readWholeFile(stderrFile); }

// A complete line already in the buffer is returned before any read, so several lines that arrive
// together come out one per call, and a partial line waits in outputBuffer. After end-of-file the
// buffered lines are still returned, and then nullopt.
std::optional<std::string> TestServer::readLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::size_t newline = outputBuffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = outputBuffer.substr(0, newline);
            outputBuffer.erase(0, newline + 1);
            return line;
        }
        if (outputFd < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{outputFd, POLLIN, 0};
        // The extra millisecond keeps the truncated remaining time from waking poll just before
        // the deadline.
        int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline check above ends the wait
        char buf[4096];
        ssize_t n = ::read(outputFd, buf, sizeof buf);
        if (n > 0) {
            outputBuffer.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            closeFd(outputFd);  // the server is gone
        }
    }
}

// Sends one command line and reads replies until one starts with OK or ERR. Lines that are neither
// are skipped, up to 1000 of them. Example: "OK busy" yields "busy" and a bare "OK" yields an
// empty string, so an empty answer stays distinct from failure.
std::optional<std::string> TestServer::request(const std::string& line, std::chrono::milliseconds timeout) {
    if (controlFd < 0) {
        lastError = "the server is not running";
        return std::nullopt;
    }
    // One command is one line; JSON arguments written over several lines stay valid.
    std::string text = line;
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    text += '\n';
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send can write only part of the text, so the loop continues from sent. MSG_NOSIGNAL
        // turns a dead server into an error return instead of SIGPIPE.
        ssize_t n = ::send(controlFd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lastError = std::string("cannot send the command: ") + std::strerror(errno);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
    for (int guard = 0; guard < 1000; ++guard) {
        std::optional<std::string> reply = readLine(deadline);
        if (!reply) {
            lastError = "no answer to \"" + line + "\": " + stderrText();
            return std::nullopt;
        }
        if (*reply == "OK") return std::string();
        if (reply->rfind("OK ", 0) == 0) return reply->substr(3);
        if (reply->rfind("ERR", 0) == 0) {
            lastError = "\"" + line + "\": " + *reply;
            return std::nullopt;
        }
    }
    lastError = "no answer to \"" + line + "\"";
    return std::nullopt;
}

// True only for an OK reply; the reason for any failure is in lastError.
bool TestServer::command(const std::string& line, std::chrono::milliseconds timeout) {
    return request(line, timeout).has_value();
}

// Rereads the whole file on each call. Lines that have an "event" key become Events, all others
// become Frames, and lines that do not parse are dropped. A null pointer skips that kind of
// record.
void TestServer::readRecords(std::vector<Frame>* frames, std::vector<Event>* events) const {
    if (recordFile.empty()) return;
    std::string text = readWholeFile(recordFile);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        std::optional<FlatJson> record = parseFlatObject(text.substr(pos, end - pos));
        pos = end + 1;
        if (!record) continue;
        auto& v = record->values;
        // A missing key counts as 0, so a record without conn or time reads as connection 0 at
        // time 0.
        auto number = [&v](const char* key) { return v.count(key) ? std::atof(v[key].c_str()) : 0.0; };
        if (v.count("event")) {
            if (!events) continue;
            Event e;
            e.name = v["event"];
            e.conn = static_cast<int>(number("conn"));
            e.time = number("time");
            e.fields = v;
            events->push_back(std::move(e));
        } else if (frames) {
            Frame f;
            f.conn = static_cast<int>(number("conn"));
            // A missing or null type becomes -1, which no real message type matches in
            // waitForFrame.
            f.type = v["type"] == "null" || v["type"].empty() ? -1 : std::atoi(v["type"].c_str());
            f.compressed = v["compressed"] == "true";
            f.frame = fromHex(v["frame"]);
            f.message = fromHex(v["message"]);
            f.time = number("time");
            f.dataOmitted = v["data_omitted"] == "true";
            // Without a length field, the length is the size of the message bytes recorded.
            f.length = v.count("length") ? static_cast<std::size_t>(number("length")) : f.message.size();
            frames->push_back(std::move(f));
        }
    }
}

std::vector<TestServer::Frame> TestServer::frames() const {
    std::vector<Frame> result;
    readRecords(&result, nullptr);
    return result;
}

std::vector<TestServer::Event> TestServer::events() const {
    std::vector<Event> result;
    readRecords(nullptr, &result);
    return result;
}

// The predicate runs at least once, even when the timeout has already passed, and then once per
// poll step.
bool TestServer::waitForFrames(const FramesPredicate& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
    for (;;) {
        if (predicate(frames())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool TestServer::waitForEvents(const EventsPredicate& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
    for (;;) {
        if (predicate(events())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// Counting events before the command means only a flood_done recorded after it counts, not one
// left by an earlier flood.
bool TestServer::floodWhole(const std::string& line, std::chrono::milliseconds timeout) {
    const size_t before = events().size();
    if (!command(line)) return false;
    return waitForEvents(
        [&](const std::vector<Event>& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].name == "flood_done") return true;
            return false;
        },
        timeout);
}

// Returns the first matching frame in record order, or nullopt when none appears in time.
std::optional<TestServer::Frame> TestServer::waitForFrame(int conn, int type, std::chrono::milliseconds timeout) {
    std::optional<Frame> found;
    waitForFrames(
        [&](const std::vector<Frame>& all) {
            for (const Frame& f : all) {
                if (f.conn == conn && f.type == type) {
                    found = f;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool TestServer::kick(int conn, std::uint32_t address) {
    return command("kick " + std::to_string(conn) + " " + std::to_string(address));
}

bool TestServer::giveBack(int conn, std::uint32_t address) {
    return command("give_back " + std::to_string(conn) + " " + std::to_string(address));
}

// An empty report goes out as "-" so the command always has its third argument.
bool TestServer::interrupt(int conn, std::uint32_t address, const std::vector<std::uint8_t>& report) {
    return command("interrupt " + std::to_string(conn) + " " + std::to_string(address) + " " +
                   (report.empty() ? std::string("-") : toHex(report)));
}

std::optional<std::string> TestServer::deviceStatus(int conn, std::uint32_t address) {
    return request("device_status " + std::to_string(conn) + " " + std::to_string(address));
}

// Two lowercase digits per byte; {0x0a, 0xff} gives "0aff".
std::string TestServer::toHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Any non-hex character is skipped and a final lone digit is dropped: "0a ff" gives {0x0a, 0xff}
// and "abc" gives {0xab}.
std::vector<std::uint8_t> TestServer::fromHex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        int n = nibble(c);
        if (n < 0) continue;  // separators are allowed
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | n));
            high = -1;
        }
    }
    return out;
}

std::string TestServer::jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
