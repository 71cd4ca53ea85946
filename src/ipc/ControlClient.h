#pragma once

#include <signal.h>
#include <wx/string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/Waker.h"

// Directory and path of the local command socket.
constexpr const char* ipcSocketDir = "/tmp/kxclient_ipc";

// How long one command may take from connecting to the end of the reply. The
// running client answers within its pending wait (3 s) after the main thread
// has taken the command; the rest is slack for a busy client.
constexpr std::chrono::seconds controlReplyTimeout{15};

struct ControlClientOptions {
    std::string socketDir = ipcSocketDir;
    std::chrono::milliseconds timeout = controlReplyTimeout;
    // Woken: give up at once (a stop signal arrived).
    const os::Waker* cancel = nullptr;
    // The command's bytes as the user typed them, when known: sent as they
    // are when they are UTF-8, whatever the locale made of them.
    std::optional<std::string> typed;
};

// The bytes of the value of the option `shortName` / `longName` as they were
// typed: `typed` are the arguments' own bytes, `converted` the same
// arguments as the framework converted them with the locale, and `value` the
// value its parser found. Nothing when no argument gave that value. Forms:
// "-t V", "-tV", "-t=V", "--control V", "--control=V".
std::optional<std::string> typedOptionValue(const std::vector<std::string>& typed,
                                            const std::vector<wxString>& converted, const wxString& shortName,
                                            const wxString& longName, const wxString& value);

// Sends one command to the running client over its local socket and collects
// the reply until the client closes. False, with `error` set, when no whole
// reply came back: no client running, a socket failure (a reset before the
// end of the reply included), no reply within the time-out, or a cancel.
bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error);
bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error, const ControlClientOptions& options);
// The same, with the reply's bytes as they came (a client state is
// megabytes: they are printed as they are rather than widened and back).
// A reply the running client cut short (it ends the connection with a reset
// once some of the reply came: the caller did not read it in time, or the
// client stopped) is a failure too; then `cutShort`, when given, is set and
// `reply` holds what came.
bool sendIpcCommandBytes(const wxString& command, std::string& reply, wxString& error,
                         const ControlClientOptions& options, bool* cutShort = nullptr);

// SIGTERM and SIGINT as a wake-up for the run modes that never reach the main
// loop (the framework's own handler acts only there). While it exists both
// signals wake waker() and are remembered; afterwards the previous handlers
// are back. One at a time, on the main thread.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    const os::Waker& waker() const { return waker_; }
    // The first signal that arrived, or 0.
    int caught() const;
    // "IPC client stopped by signal 15 (Terminated) before ...".
    static wxString stoppedText(int signal);

private:
    os::Waker waker_;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
};
