// What one peer may write into the log. Every record a peer's message or
// connection causes is made on a thread that is working for that peer (one
// of its connection's threads, a listener or lookup handling what it sent,
// or the main thread handling an event such a thread posted): a Scope names
// the peer for the thread, and the log's way out (the worker threads'
// router and the log targets) charges each record made under it to the
// peer's PeerLog, which refuses records over its byte rate and counts them
// ("<peer>: ... N more records"). So no handler, message type or thread can
// write past the bound, whether or not it coalesces its own records.
//
// A record is charged to its peer and to every allowance the peer counts
// against, and written only when all of them have room: a server's
// connection counts against its source (an IPv4 address or an IPv6 /64),
// logged in or not, and against all peers together; until its login also
// against every source's peers not logged in. The source's allowance is
// kept across its connections, reconnects and logins, so neither many
// servers at one address nor one that logs in again and again write more
// than one source may.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/Mutex.h"

class PeerLog {
public:
    using Clock = std::chrono::steady_clock;

    // The bytes a second one peer or one source may write, and what it may
    // write at once: in any stretch of time t it writes at most burstBytes
    // + bytesPerSecond * t, which stays within 256 KiB a second for every t
    // of a second or more (and within 256 KiB for any shorter one). Far
    // more than a real server's records take.
    static constexpr size_t bytesPerSecond = 192 * 1024;
    static constexpr size_t burstBytes = 64 * 1024;
    // All peers together: within 1 MiB in any second.
    static constexpr size_t allPeersBytesPerSecond = 768 * 1024;
    static constexpr size_t allPeersBurstBytes = 256 * 1024;
    // What a record costs beyond its text: the target's time stamp, level
    // and line end.
    static constexpr size_t recordOverhead = 32;

    struct Rate {
        size_t bytesPerSecond;
        size_t burstBytes;
    };
    static constexpr Rate peerRate{bytesPerSecond, burstBytes};

    // A peer, charged to itself alone, or, with `source`, also to that
    // source and to whatever the source is charged to (the source's
    // allowances until login only until loggedIn()). `name` begins the
    // report of records left out.
    explicit PeerLog(const wxString& name, std::shared_ptr<PeerLog> source = nullptr);
    // An allowance at `rate`, also charged to `also` and, until loggedIn(),
    // to `untilLoggedIn` (each may be empty). A record is written only when
    // all of them have room, and then charged to all.
    PeerLog(const wxString& name, Rate rate, std::vector<std::shared_ptr<PeerLog>> also,
            std::vector<std::shared_ptr<PeerLog>> untilLoggedIn);
    // Writes the count of records left out and not reported yet.
    ~PeerLog();
    PeerLog(const PeerLog&) = delete;
    PeerLog& operator=(const PeerLog&) = delete;

    // Whether a record of `bytes` (as the log writes it) is written now.
    // `report` is set to the record to write before it, counting the
    // records left out since the last one written (empty: none); its bytes
    // are charged with it.
    bool admit(size_t bytes, wxString& report, Clock::time_point now = Clock::now()) EXCLUDES(mutex);
    // Its server logged in: what it is charged to only until then is let go.
    void loggedIn() EXCLUDES(mutex);
    // Whether its allowance is whole (it may be forgotten and made anew;
    // the destructor reports what it left out).
    bool whole(Clock::time_point now = Clock::now()) EXCLUDES(mutex);

    const wxString name;

private:
    // `source` and what it is always charged to.
    static std::vector<std::shared_ptr<PeerLog>> chargedWith(const std::shared_ptr<PeerLog>& source);
    void refill(Clock::time_point now) REQUIRES(mutex);
    // Takes `cost` from this allowance when it holds that much; gives it
    // back.
    bool take(double cost, Clock::time_point now) EXCLUDES(mutex);
    void giveBack(double cost) EXCLUDES(mutex);

    const Rate rate;
    const std::vector<std::shared_ptr<PeerLog>> also;

    Mutex mutex;
    std::vector<std::shared_ptr<PeerLog>> untilLoggedIn GUARDED_BY(mutex);
    double allowance GUARDED_BY(mutex);
    Clock::time_point refilled GUARDED_BY(mutex);
    uint64_t leftOut GUARDED_BY(mutex) = 0;
};

namespace peerlog {

// The source a host text names, as places and log allowances count it: an
// IPv4 address (also IPv4-mapped) as it is, an IPv6 address as its /64
// ("2001:db8::/64"), a name in lower case.
wxString sourceKey(const wxString& host);

// How many sources a table holds at most.
constexpr size_t maxSources = 1024;

// The allowances of sources (see sourceKey) and of all peers together. A
// source's PeerLog is shared by all its peers, logged in or not; records
// made under it (by a listener or lookup for a peer not logged in yet) are
// charged also to every source's peers not logged in, who together write
// no more than one source may, so a crowd of addresses is bounded as one
// is. Everything is charged to all peers together. The table is bounded:
// when full, a source that nobody else holds and whose allowance is whole
// is forgotten to make room, and while every place holds one that is not,
// the sources past it share one PeerLog ("Other sources").
class SourceTable {
public:
    SourceTable();
    SourceTable(const SourceTable&) = delete;
    SourceTable& operator=(const SourceTable&) = delete;

    std::shared_ptr<PeerLog> forSource(const wxString& key) EXCLUDES(mutex);
    size_t size() EXCLUDES(mutex);

private:
    Mutex mutex;
    std::map<wxString, std::shared_ptr<PeerLog>> sources GUARDED_BY(mutex);
    const std::shared_ptr<PeerLog> allPeers;
    const std::shared_ptr<PeerLog> notLoggedIn;
    const std::shared_ptr<PeerLog> others;
};

// The program's table of sources.
std::shared_ptr<PeerLog> forSource(const wxString& key);
// How many sources it holds now; for tests.
size_t sourcesHeld();

// Names the peer the calling thread works for until it ends (null: none);
// scopes nest. A worker thread's records then go to the log target from
// the thread itself (threadlog::routeThisThread), past the peer's limit.
class Scope {
public:
    explicit Scope(std::shared_ptr<PeerLog> log);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const std::shared_ptr<PeerLog> log;
    const std::shared_ptr<PeerLog>* const before;
};

// The peer the calling thread works for (null: none). Events posted under
// a scope carry it to the main thread's handlers.
std::shared_ptr<PeerLog> current();

// For the log's way out: whether a record with this text, made on the
// calling thread, is written; `report` as PeerLog::admit sets it. A record
// made under no scope always is.
bool admitRecord(const wxString& msg, wxString& report);

}  // namespace peerlog
