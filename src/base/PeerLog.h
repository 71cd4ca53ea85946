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
// A server's connection has a PeerLog of its own once logged in; before, it
// writes through the one of its source (an IPv4 address or an IPv6 /64),
// which every connection, listener and lookup record from that source
// shares, so reconnecting costs a source nothing more.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Mutex.h"

class PeerLog {
public:
    using Clock = std::chrono::steady_clock;

    // The bytes a second one peer may write, and what it may write at once:
    // in any stretch of time t a peer writes at most burstBytes +
    // bytesPerSecond * t, which stays within 256 KiB a second for every t
    // of a second or more (and within 256 KiB for any shorter one). Far
    // more than a real server's records take.
    static constexpr size_t bytesPerSecond = 192 * 1024;
    static constexpr size_t burstBytes = 64 * 1024;
    // What a record costs beyond its text: the target's time stamp, level
    // and line end.
    static constexpr size_t recordOverhead = 32;

    // `name` begins the report of records left out. With `until`, records
    // are charged to that one until standAlone(). With `within`, a record
    // is written only when that one has room for it too (and is charged to
    // both): a bound on a crowd of peers together.
    explicit PeerLog(const wxString& name, std::shared_ptr<PeerLog> until = nullptr,
                     std::shared_ptr<PeerLog> within = nullptr);
    // Writes the count of records left out and not reported yet.
    ~PeerLog();
    PeerLog(const PeerLog&) = delete;
    PeerLog& operator=(const PeerLog&) = delete;

    // Whether a record of `bytes` (as the log writes it) is written now.
    // `report` is set to the record to write before it, counting the
    // records left out since the last one written (empty: none); its bytes
    // are charged with it.
    bool admit(size_t bytes, wxString& report, Clock::time_point now = Clock::now()) EXCLUDES(mutex);
    // Records are charged to this one from now on (its server logged in).
    void standAlone() EXCLUDES(mutex);
    // Whether nothing of it is owed: its allowance is whole and no record
    // is left out unreported (it may be forgotten and made anew).
    bool idle(Clock::time_point now = Clock::now()) EXCLUDES(mutex);

    const wxString name;

private:
    void refill(Clock::time_point now) REQUIRES(mutex);
    // Takes `cost` from the allowance when it holds that much.
    bool take(double cost, Clock::time_point now) EXCLUDES(mutex);

    const std::shared_ptr<PeerLog> within;

    Mutex mutex;
    std::shared_ptr<PeerLog> shared GUARDED_BY(mutex);
    double allowance GUARDED_BY(mutex) = burstBytes;
    Clock::time_point refilled GUARDED_BY(mutex);
    uint64_t leftOut GUARDED_BY(mutex) = 0;
};

namespace peerlog {

// The source a host text names, as places and log allowances count it: an
// IPv4 address (also IPv4-mapped) as it is, an IPv6 address as its /64
// ("2001:db8::/64"), a name in lower case.
wxString sourceKey(const wxString& host);

// The PeerLog of a source (see sourceKey), shared by all its peers not yet
// logged in. All sources together write no more than one peer may, so a
// crowd of addresses is bounded as one is. The table of sources is bounded:
// a source that owes nothing is forgotten to make room, and while every
// place holds one that does, the sources past it share one PeerLog
// ("Other sources").
std::shared_ptr<PeerLog> forSource(const wxString& key);
// How many sources the table holds at most.
constexpr size_t maxSources = 1024;
// How many it holds now; for tests.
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
