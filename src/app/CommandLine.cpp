/*
 * Reads the client's switches into `parsed` and acts on them: it sends one control command to a
 * running client and prints the reply, decides whether this process becomes the single running
 * client by querying for one and taking an instance lock, and turns the process into a daemon.
 * daemonize opens a pipe to the waiting parent; tellStarter and failStart collect text for it, and
 * reportStart sends a status byte with that text and closes it once. The -t value's raw bytes come
 * from keepTypedArguments, so that call precedes parsing. replyOutputter and responseOutputter
 * send text to the redirect file, standard output, standard error or the log, depending on the
 * switches.
 */
#include "app/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/AsciiText.h"
#include "base/Product.h"
#include "driver/VhciHost.h"
#include "ipc/ControlClient.h"
#include "ipc/InstanceLock.h"
#include "ipc/IpcPaths.h"
#include "ipc/Utf8Text.h"
#include "os/System.h"

namespace {

// Each entry gives short name, long name, help text, value kind and flags; "m" has no long name or
// help and is hidden from the help text, and the wxCMD_LINE_NONE entry ends the table.
const wxCmdLineEntryDesc cmdLineDesc[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "q", "language",
     "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "r", "redirect", "When used with argument t, redirect output to file instead of console",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "m", nullptr, nullptr, wxCMD_LINE_VAL_NONE, wxCMD_LINE_HIDDEN},
    {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// Found leaves `value` untouched when the option is absent, so an absent option yields an empty
// string.
wxString optionValue(wxCmdLineParser& parser, const char* name) {
    wxString value;
    parser.Found(name, &value);
    return value;
}

// The arguments' own bytes (main keeps them).
std::vector<std::string>& typedArguments() {
    // A function-local static, built on first use and shared by every caller in the process.
    static std::vector<std::string> arguments;
    return arguments;
}

// Empty when there is no app object or no arguments.
wxString programPath() { return wxTheApp && wxTheApp->argc > 0 ? wxString(wxTheApp->argv[0]) : wxString(); }

// For argv[0] "/opt/x/client" the path is "/var/run/client.pid"; snprintf cuts anything past 255
// bytes.
std::string pidFilePath() {
    const wxString base = wxFileName(programPath()).GetFullName();
    char path[256];
    std::snprintf(path, sizeof path, "/var/run/%s.pid", static_cast<const char*>(base.utf8_str()));
    return path;
}

// A daemon keeps 0, 1 and 2 valid: anything that writes to them later must
// not land in a socket or file that happens to reuse the number.
void reopenStandardDescriptorsOnNull() {
    // Without /dev/null the three descriptors are closed instead of being left open.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        close(0);
        close(1);
        close(2);
        return;
    }
    // When 0 was closed, open returns 0 itself, and dup2 onto itself is skipped.
    for (int fd = 0; fd <= 2; ++fd)
        if (null != fd) dup2(null, fd);
    // A null descriptor that landed on 0, 1 or 2 is now one of them and must stay open.
    if (null > 2) close(null);
}

// The daemon's parent: waits until the daemon reports how its start ended
// ("1" started, "0" failed, then why) or ends without a word, prints why on
// standard error and gives the exit status to end with.
int awaitDaemonStart(int fd) {
    std::string report;
    char buffer[4096];
    // The daemon's own texts; bounded all the same.
    while (report.size() < 65536) {
        // Reading stops at end of stream, which comes when the daemon closes its end or exits.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<size_t>(n));
    }
    // The first byte is the status and the rest is text: "0bind failed\n" prints "bind failed\n"
    // and returns 1; an empty report, a daemon that died silently, also returns 1.
    if (report.size() > 1) std::fwrite(report.data() + 1, 1, report.size() - 1, stderr);
    std::fflush(stderr);
    return !report.empty() && report[0] == '1' ? 0 : 1;
}

}  // namespace

void CommandLine::keepTypedArguments(int argc, char** argv) { typedArguments().assign(argv, argv + argc); }

CommandLine::CommandLine() = default;

CommandLine::~CommandLine() = default;

void CommandLine::OnInitCmdLineImpl(wxCmdLineParser& parser) {
    parser.SetLogo(wxString::Format("%s %s, %s", product::title, product::version, product::tagline));
    parser.SetDesc(cmdLineDesc);
    // Only a dash starts an option.
    parser.SetSwitchChars("-");
}

bool CommandLine::OnCmdLineParsedImpl(wxCmdLineParser& parser) {
    parsed.language = asciiUpper(optionValue(parser, "q"));
    // Found fills configPath only when -c is given; otherwise Android gets a fixed file and other
    // systems an empty path.
    if (!parser.Found("c", &parsed.configPath))
        parsed.configPath = IpcPaths.isAndroid ? wxString("/data/data/kxclient.ini") : wxString();
    parsed.controlCommand = optionValue(parser, "t");
    if (wxTheApp) {
        std::vector<wxString> converted;
        // The wide argv goes along with the raw bytes so typedOptionValue can match -t or
        // --control in both, with the parsed value as its fallback.
        for (int i = 0; i < wxTheApp->argc; ++i) converted.emplace_back(wxTheApp->argv[i]);
        parsed.controlCommandTyped =
            typedOptionValue(typedArguments(), converted, "t", "control", parsed.controlCommand);
    }
    parsed.redirectPath = optionValue(parser, "r");
    parsed.admin = parser.Found("a");
    parsed.preferIPv6 = parser.Found("p");
    parsed.autoFindOff = parser.Found("e");
    parsed.daemon = parser.Found("n");
    // "OSEventLog" is the name the help text gives for syslog.
    if (!parser.Found("l", &parsed.logTarget)) parsed.logTarget = "OSEventLog";
    parsed.traceMsgs = parser.Found("m");
    return true;
}

void CommandLine::runControlCommand() {
    StopSignals stop;
    ControlClientOptions options;
    options.cancel = &stop.waker();
    options.typed = parsed.controlCommandTyped;
    std::string reply;
    wxString error;
    bool cutShort = false;
    // Exit status becomes 0 on a plain reply, 1 when it starts with "FAILED", 2 when it starts
    // with "ERROR"; rfind at position 0 tests only the prefix.
    if (sendIpcCommandBytes(parsed.controlCommand, reply, error, options, &cutShort)) {
        replyOutputter(reply);
        if (reply.rfind("FAILED", 0) == 0)
            IpcPaths.exitStatus = 1;
        else if (reply.rfind("ERROR", 0) == 0)
            IpcPaths.exitStatus = 2;
        return;
    }
    IpcPaths.exitStatus = 2;
    // Exit status is 2 from here on, whether the reply was cut short or never came.
    if (cutShort) {
        // What came goes out as it came; the line after it says it is not
        // the whole reply.
        replyOutputter(reply);
        std::fprintf(stderr, "%s\n", static_cast<const char*>(error.utf8_str()));
        return;
    }
    // A caught stop signal replaces the error text with its own message.
    if (const int signal = stop.caught()) error = StopSignals::stoppedText(signal);
    responseOutputter(error);
}

// Handing the start over to the running client (it is told to show itself)
// is no failure; a second client that cannot start is.
bool CommandLine::answeredByRunningInstance(const wxString& answer, const ControlClientOptions& options) {
    // Returns false in every case, so the caller does not start; only a daemon or a refused SHOW
    // sets a failing exit status.
    if (parsed.daemon) {
        wxLogError("An instance of %s service is already running!", product::title);
        IpcPaths.exitStatus = 1;
    } else if (answer == "TRUE") {
        failStart(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            product::title, programPath()));
    } else {
        wxString ignored, error;
        if (!sendIpcCommand("SHOW", ignored, error, options)) failStart(error);
    }
    return false;
}

bool CommandLine::becomeTheInstance() {
    StopSignals stop;
    ControlClientOptions options;
    options.cancel = &stop.waker();
    const auto stopped = [&] {
        const int signal = stop.caught();
        if (signal == 0) return false;
        responseOutputter(StopSignals::stoppedText(signal));
        IpcPaths.exitStatus = 2;
        return true;
    };

    wxString answer, error;
    // A client that answers settles it at once; a stop signal during the wait ends the start with
    // status 2.
    if (sendIpcCommand("IS SERVICE", answer, error, options)) return answeredByRunningInstance(answer, options);
    if (stopped()) return false;

    // Nobody answered, but another client may be starting right now: the
    // lock decides. A client that already holds it answers once its command
    // server is up.
    instanceLock = std::make_unique<InstanceLock>();
    // The deadline bounds how long a lock holder may take to answer.
    const auto deadline = std::chrono::steady_clock::now() + instanceAnswerTimeout;
    for (;;) {
        switch (instanceLock->acquire()) {
            case InstanceLock::Result::Acquired: return true;
            case InstanceLock::Result::Unavailable:
                // The command server will refuse the same place and say why;
                // a foreground client still runs without it.
                instanceLock.reset();
                return true;
            case InstanceLock::Result::HeldByOther: break;
        }
        // A daemon does not wait: a lock held by another means one is already running.
        if (parsed.daemon) return answeredByRunningInstance(wxEmptyString, options);
        if (sendIpcCommand("IS SERVICE", answer, error, options)) {
            // The lock is dropped before handing over, since this process will not run.
            instanceLock.reset();
            return answeredByRunningInstance(answer, options);
        }
        if (stopped()) return false;
        // Past the deadline a holder that never answers is an error, exit status 1.
        if (std::chrono::steady_clock::now() >= deadline) {
            wxLogError("Another instance of %s holds %s but does not answer on its local command socket",
                       product::title, wxString(instanceLock->path()));
            IpcPaths.exitStatus = 1;
            instanceLock.reset();
            return false;
        }
        // Its server is not up yet, and nothing tells when it is: look
        // again shortly.
        os::sleepFor(&stop.waker(), std::chrono::milliseconds(50));
    }
}

std::vector<wxString> CommandLine::instanceNotes() const {
    // Empty when no lock is held, also after Unavailable or releaseInstance.
    return instanceLock ? instanceLock->removedEntries() : std::vector<wxString>();
}

void CommandLine::releaseInstance() { instanceLock.reset(); }

bool CommandLine::daemonize() {
    // Without access to the vhci host the daemon needs root.
    if (!vhciAccessible() && geteuid() != 0) {
        failStart("Please run with sudo");
        return false;
    }
    // Buffered output is flushed so the child does not write it a second time.
    std::fflush(nullptr);
    int started[2];
    // A failed pipe2 skips fork and is reported like a failed fork, with pipe2's errno.
    const pid_t pid = pipe2(started, O_CLOEXEC) == 0 ? fork() : -1;
    if (pid < 0) {
        const int err = errno;
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(err));
        IpcPaths.exitStatus = 1;
        return false;
    }
    // The parent closes its write end so its reads end when the child's end closes; _exit leaves
    // without running destructors or atexit handlers.
    if (pid > 0) {
        ::close(started[1]);
        _exit(awaitDaemonStart(started[0]));
    }
    ::close(started[0]);
    startReport.reset(started[1]);

    // Files the daemon creates get the modes it asks for, less group and
    // other write.
    umask(022);
    // A new session detaches the daemon from the terminal.
    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    // Set before the pid file is written so removePidFile later tries to unlink it.
    isDaemonised = true;
    if (os::isDirectory("/var/run")) {
        const std::string path = pidFilePath();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "Error %d creating daemon pid file, %s", errno, std::strerror(errno));
        } else {
            char text[16];
            const int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
            if (write(fd, text, static_cast<size_t>(len)) < len)
                std::fprintf(stderr, "Error %d writing daemon pid file, %s", errno, std::strerror(errno));
            close(fd);
        }
    }
    // Up to here errors still reach the starter's standard error.
    reopenStandardDescriptorsOnNull();
    return true;
}

void CommandLine::reportStart(bool started) {
    if (!startReport.valid()) return;
    // For a failed start with startText "Please run with sudo\n" the parent receives "0Please run
    // with sudo\n".
    const std::string report = (started ? "1" : "0") + startText;
    // A parent that is gone reads nothing: the write may fail.
    for (size_t done = 0; done < report.size();) {
        const ssize_t n = ::write(startReport.get(), report.data() + done, report.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing the pipe ends the parent's read; later calls return early.
    startReport.reset();
    startText.clear();
}

void CommandLine::tellStarter(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    // While the pipe is open, text is held for reportStart; afterwards it goes straight to
    // standard error.
    if (startReport.valid()) {
        startText.append(bytes.data(), bytes.length());
        startText += '\n';
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.length(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void CommandLine::failStart(const wxString& reason) {
    tellStarter(reason);
    IpcPaths.exitStatus = 1;
}

void CommandLine::removePidFile() {
    if (!isDaemonised) return;
    // Only a daemonised process wrote the file; a file already gone is not an error.
    if (unlink(pidFilePath().c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", errno, std::strerror(errno));
}

void CommandLine::replyOutputter(const std::string& reply) const {
    // A daemon, or a reply that is not well-formed UTF-8, goes through responseOutputter after
    // lenient decoding, not as raw bytes.
    if (parsed.daemon || !isWellFormedUtf8(reply.data(), reply.size())) {
        responseOutputter(decodeUtf8Lenient(reply.data(), reply.size()));
        return;
    }
    // Mode "w" truncates the redirect file, so each reply replaces the last.
    FILE* out = parsed.redirectPath.empty() ? stdout : std::fopen(parsed.redirectPath.fn_str(), "w");
    if (!out) {
        // responseOutputter tries the same file again and, failing that, logs the text.
        responseOutputter(wxString::FromUTF8(reply.data(), reply.size()));  // logged, as any text
        return;
    }
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fputc('\n', out);
    if (out == stdout)
        std::fflush(stdout);
    else
        std::fclose(out);
}

void CommandLine::responseOutputter(const wxString& text) const {
    // Order: redirect file, then standard output for a foreground client, then standard error for
    // a daemon.
    if (!parsed.redirectPath.empty()) {
        FILE* out = std::fopen(parsed.redirectPath.fn_str(), "w");
        if (out) {
            const wxScopedCharBuffer bytes = text.utf8_str();
            std::fwrite(bytes.data(), 1, bytes.length(), out);
            std::fputc('\n', out);
            std::fclose(out);
        } else {
            wxLogMessage("%s", text);
        }
        return;
    }
    if (!parsed.daemon) {
        const wxScopedCharBuffer bytes = text.utf8_str();
        std::fwrite(bytes.data(), 1, bytes.length(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    wxMessageOutputStderr().Output(text);
}
