// The command line and the run modes it selects: the options, the control
// client (the option "t": one command to the running client), the instance
// check, and the daemon with its pid file. What the person or script that
// started the process is to read goes out through responseOutputter; why a
// start failed goes to standard error (failStart), and the process then
// exits with status 1. Everything here runs on the main thread before the
// main loop, except removePidFile at shutdown.
#pragma once

#include <wx/cmdline.h>
#include <wx/string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/Fd.h"

class InstanceLock;
struct ControlClientOptions;

// The values of one command line, as the framework's parser found them.
struct CommandLineOptions {
    wxString configPath;      // "c"; on Android a fixed file when absent
    wxString controlCommand;  // "t"
    // "t" as typed, when one of the arguments gave it.
    std::optional<std::string> controlCommandTyped;
    wxString language;         // "q", upper-cased
    wxString redirectPath;     // "r"
    wxString logTarget;        // "l"; "OSEventLog" when absent, empty when given empty
    bool admin = false;        // "a"
    bool preferIPv6 = false;   // "p"
    bool autoFindOff = false;  // "e"
    bool daemon = false;       // "n"
    bool traceMsgs = false;    // the hidden "m"
};

class CommandLine {
public:
    CommandLine();
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // The arguments' own bytes, kept before the framework converts them with
    // the locale; called by main.
    static void keepTypedArguments(int argc, char** argv);

    // Declares the logo, the options and the switch characters.
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    // Stores the values of a parsed command line; true.
    bool OnCmdLineParsedImpl(wxCmdLineParser& parser);
    const CommandLineOptions& options() const { return parsed; }

    // The option "t": sends the command to the running client, prints the
    // reply and sets the exit status from it.
    void runControlCommand();
    // The instance check: true when this process is to be the client; false
    // when another instance answered (and was told what the check says) or
    // the check was stopped.
    bool becomeTheInstance();
    // What the instance check removed from the lock's directory: for the log,
    // once there is one.
    std::vector<wxString> instanceNotes() const;
    // Lets go of the instance lock, once the command server's files are gone.
    void releaseInstance();

    // Forks into the background with a pid file and the standard
    // descriptors on /dev/null; false (and told why) when it cannot. The
    // parent waits until the daemon says how its start ended (reportStart)
    // or ends, prints why a start failed on its standard error and exits
    // with the start's status: a service manager sees what happened.
    bool daemonize();
    // The daemon's start is over; its parent ends now.
    void reportStart(bool started);
    // This process is the forked daemon.
    bool daemonised() const { return isDaemonised; }
    // The daemon's pid file; nothing for a process that is none.
    void removePidFile();

    void responseOutputter(const wxString& text) const;
    // Tells whoever started the client why its start failed: written to
    // standard error (by the waiting parent for the daemon, whose own
    // descriptors are on /dev/null); the exit status becomes 1.
    void failStart(const wxString& reason);
    // The same way, something else about the start (such as which kernel
    // module could not be loaded), without failing it.
    void tellStarter(const wxString& text);
    // The running client's reply, its bytes printed as they came when they
    // are UTF-8 (a client state is megabytes); otherwise as text, with every
    // ill-formed part shown as U+FFFD.
    void replyOutputter(const std::string& reply) const;

private:
    bool answeredByRunningInstance(const wxString& answer, const ControlClientOptions& options);

    CommandLineOptions parsed;
    bool isDaemonised = false;
    // Held from the instance check until the command server has stopped.
    std::unique_ptr<InstanceLock> instanceLock;
    // The daemon's end of the pipe its parent waits on, until reportStart,
    // and what it is to print.
    os::Fd startReport;
    std::string startText;
};
