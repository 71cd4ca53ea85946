#include "ipc/ControlClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/Utf8Text.h"
#include "os/Fd.h"
#include "os/Local.h"
#include "os/Socket.h"

namespace {

wxString socketError(const char* what, int err) {
    return wxString::Format(what, static_cast<unsigned long>(err), wxString(std::strerror(err)));
}

// Only a directory of root's or our own that others cannot write holds a
// socket we may trust; the same goes for the process answering on it.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// 0 when trusted, else the error to report.
int socketDirectoryProblem(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) && trustedOwner(st.st_uid) && (st.st_mode & S_IWOTH) == 0 ? 0 : EPERM;
}

bool peerTrusted(int fd) {
    const os::PeerCredentials peer = os::peerCredentials(fd);
    return peer.ok() && trustedOwner(peer.uid);
}

const char* const connectError =
    "IPC client AF_UNIX connect error %lu (%s). Make sure the client is already running before calling the IPC";
const char* const cancelledError = "IPC client stopped before the running client answered";
const char* const readError = "IPC AF_UNIX client read error %lu (%s)";

// The text for a send that did not complete.
wxString sendError(const char* what, const os::IoResult& result) {
    if (result.outcome == os::Outcome::Woken) return cancelledError;
    return socketError(what, result.outcome == os::Outcome::TimedOut ? ETIMEDOUT : result.error);
}

}  // namespace

bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error) {
    return sendIpcCommand(command, reply, error, ControlClientOptions());
}

bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error, const ControlClientOptions& options) {
    std::string bytes;
    if (!sendIpcCommandBytes(command, bytes, error, options)) return false;
    reply = decodeUtf8Lenient(bytes.data(), bytes.size());
    return true;
}

bool sendIpcCommandBytes(const wxString& command, std::string& collected, wxString& error,
                         const ControlClientOptions& options, bool* cutShort) {
    collected.clear();
    if (cutShort) *cutShort = false;
    const os::Deadline deadline = os::deadlineIn(options.timeout);
    if (const int problem = socketDirectoryProblem(options.socketDir)) {
        // Treated as no client running.
        error = socketError(connectError, problem);
        return false;
    }
    os::Opened opened = os::openLocalStream();
    if (!opened.ok()) {
        error = socketError("IPC client AF_UNIX socket error %lu (%s)", opened.result.error);
        return false;
    }
    const os::Fd sock = std::move(opened.fd);
    char path[254];
    std::snprintf(path, sizeof path, "%s/socket", options.socketDir.c_str());
    // The path is cut to what an address holds, as a caller always has.
    const std::string socketPath(path, std::min(std::strlen(path), os::maxLocalPath));
    // A full listen queue is waited out, as long as a blocking connect would
    // wait, within the same bound.
    const os::IoResult connected = os::connectLocal(sock.get(), socketPath, options.cancel, deadline);
    if (connected.outcome == os::Outcome::Woken) {
        error = cancelledError;
        return false;
    }
    if (!connected.ok()) {
        error = socketError(connectError, connected.outcome == os::Outcome::TimedOut ? ETIMEDOUT : connected.error);
        return false;
    }
    if (!peerTrusted(sock.get())) {
        error = socketError(connectError, EPERM);
        return false;
    }
    // Outside a UTF-8 locale the framework reads typed UTF-8 as something
    // else (in "C", each byte as a character of its own): such bytes go as
    // they were typed.
    const bool asTyped = options.typed && isWellFormedUtf8(options.typed->data(), options.typed->size());
    const wxScopedCharBuffer converted = asTyped ? wxScopedCharBuffer() : command.utf8_str();
    const char* bytes = asTyped ? options.typed->data() : converted.data();
    const size_t length = asTyped ? options.typed->size() : converted.length();
    os::IoResult sent = os::sendAll(sock.get(), bytes, length, 0, options.cancel, deadline);
    if (!sent.ok()) {
        error = sendError("IPC AF_UNIX client write error %lu (%s)", sent);
        return false;
    }
    const char delimiter = 0x04;
    sent = os::sendAll(sock.get(), &delimiter, 1, 0, options.cancel, deadline);
    if (!sent.ok()) {
        error = sendError("IPC AF_UNIX client writing delim error %lu (%s)", sent);
        return false;
    }
    // Large reads straight into the reply: a client state of a full table is
    // megabytes, and each read waits for the socket first.
    constexpr size_t chunk = 256 * 1024;
    for (;;) {
        const size_t had = collected.size();
        if (collected.capacity() - had < chunk) collected.reserve(std::max(2 * collected.capacity(), had + chunk));
        collected.resize(had + chunk);
        const os::IoResult got = os::receive(sock.get(), &collected[had], chunk, 0, options.cancel, deadline);
        collected.resize(had + (got.ok() ? got.done : 0));
        if (got.ok() && got.done > 0) continue;
        if (got.ok()) break;  // the client closed: the reply is complete
        if (got.outcome == os::Outcome::Woken) {
            error = cancelledError;
            return false;
        }
        if (got.outcome == os::Outcome::TimedOut) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
            error = socketError(readError, ETIMEDOUT) +
                    wxString::Format(". The running client did not answer within %lld seconds",
                                     static_cast<long long>(seconds));
            return false;
        }
        // A reset is not an end: what came so far is not the reply.
        error = socketError(readError, got.error);
        if (got.error == ECONNRESET && !collected.empty()) {
            error += wxString::Format(": the reply was cut short after %zu bytes", collected.size());
            if (cutShort) *cutShort = true;
        }
        return false;
    }
    return true;
}

std::optional<std::string> typedOptionValue(const std::vector<std::string>& typed,
                                            const std::vector<wxString>& converted, const wxString& shortName,
                                            const wxString& longName, const wxString& value) {
    // Options whose value is the next argument, which is then no option.
    static const char* const withValue[] = {"-c", "-q", "-r", "-l", "--config", "--language", "--redirect", "--log"};
    const wxString shortOption = "-" + shortName;
    const wxString longOption = "--" + longName;
    std::optional<std::string> found;
    const size_t count = std::min(typed.size(), converted.size());
    for (size_t i = 1; i < count; ++i) {
        const wxString& arg = converted[i];
        if (arg == "--") break;
        if (arg == shortOption || arg == longOption) {
            if (i + 1 < count && converted[i + 1] == value) found = typed[i + 1];
            ++i;
            continue;
        }
        if (std::find(std::begin(withValue), std::end(withValue), arg) != std::end(withValue)) {
            ++i;
            continue;
        }
        // The option's name is ASCII: as many bytes as characters.
        for (const wxString& prefix : {shortOption, shortOption + "=", longOption + "="}) {
            if (arg == prefix + value && typed[i].size() >= prefix.length()) {
                found = typed[i].substr(prefix.length());
                break;
            }
        }
    }
    return found;
}

namespace {

// The handlers reach the one StopSignals through these.
std::atomic<const os::Waker*> stopWaker{nullptr};
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) {
    const int savedErrno = errno;
    if (stopSignal == 0) stopSignal = signal;
    if (const os::Waker* waker = stopWaker.load()) waker->wake();
    errno = savedErrno;
}

}  // namespace

StopSignals::StopSignals() {
    stopSignal = 0;
    stopWaker.store(&waker_);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, &previousTerm_);
    sigaction(SIGINT, &action, &previousInt_);
}

StopSignals::~StopSignals() {
    sigaction(SIGTERM, &previousTerm_, nullptr);
    sigaction(SIGINT, &previousInt_, nullptr);
    stopWaker.store(nullptr);
}

int StopSignals::caught() const { return stopSignal; }

wxString StopSignals::stoppedText(int signal) {
    return wxString::Format("IPC client stopped by signal %d (%s) before the running client answered", signal,
                            wxString(strsignal(signal)));
}
