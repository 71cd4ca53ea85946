#pragma once

#include <signal.h>
#include <wx/string.h>

#include <chrono>
#include <string>

// Directory and path of the local command socket.
constexpr const char* ipcSocketDir = "/tmp/kxclient_ipc";

// How long one command may take from connecting to the end of the reply. The
// running client answers within its pending wait (3 s) after the main thread
// has taken the command; the rest is slack for a busy client.
constexpr std::chrono::seconds controlReplyTimeout{15};

struct ControlClientOptions {
    std::string socketDir = ipcSocketDir;
    std::chrono::milliseconds timeout = controlReplyTimeout;
    // Readable: give up at once (a stop signal arrived). -1: none.
    int cancelFd = -1;
};

// Sends one command to the running client over its local socket and collects
// the reply until the client closes. False, with `error` set, when no whole
// reply came back: no client running, a socket failure (a reset before the
// end of the reply included), no reply within the time-out, or a cancel.
bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error);
bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error, const ControlClientOptions& options);

// SIGTERM and SIGINT as a readable descriptor for the run modes that never
// reach the main loop (the framework's own handler acts only there). While it
// exists both signals are blocked on this thread; afterwards the previous
// mask is back, and a signal that was not taken is delivered as usual.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }
    // The signal that arrived (taken from the descriptor), or 0.
    int caught();
    // "IPC client stopped by signal 15 (Terminated)".
    static wxString stoppedText(int signal);

private:
    int fd_ = -1;
    int caught_ = 0;
    sigset_t previous_;
};
