// One client per machine: an exclusive lock on a file in the private socket
// directory, held from before the command server starts until after it has
// removed its files. Whoever holds it owns the socket and the FIFOs.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc/ControlClient.h"

// Makes `dir` if needed and checks that it is a real directory of this user's
// that nobody else can write. Anything else found there (a link, a file, a
// directory of another user's) is removed, without following it, and made
// anew; `removed` gets a line for the log about each. False with `problem`
// set (for the log) when it cannot be made or trusted.
bool prepareIpcDirectory(const std::string& dir, wxString& problem, std::vector<wxString>* removed = nullptr);

// Removes what stands at one of the client's own paths, without following
// it. True with `removed` set to a line for the log; false with `problem`.
bool clearIpcPath(const std::string& path, wxString& removed, wxString& problem);

// How long a client that finds the lock taken waits for the holder's command
// server to answer (the holder may have only just started).
constexpr std::chrono::seconds instanceAnswerTimeout{20};

class InstanceLock {
public:
    enum class Result {
        Acquired,     // this process is the instance
        HeldByOther,  // another client holds it
        Unavailable,  // no trustworthy place for the lock (see problem())
    };

    explicit InstanceLock(std::string dir = ipcSocketDir);
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result acquire();
    // Removes the lock file while still holding it, then lets go and removes
    // the directory when it is empty by then.
    void release();
    bool held() const { return fd_ >= 0; }
    const wxString& problem() const { return problem_; }
    const std::string& path() const { return path_; }
    // What acquire removed from the lock's directory, for the log.
    const std::vector<wxString>& removedEntries() const { return removed_; }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
    wxString problem_;
    std::vector<wxString> removed_;
};
