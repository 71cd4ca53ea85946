// Where worker threads' log records go. The framework keeps a record made on
// any thread but the main one until the main thread flushes it, without
// bound: a main thread kept busy then holds every worker's records. A worker
// that logs what peers send routes its records here instead, and they are
// written by the worker itself into the active log target, which takes them
// under its own lock.
//
// Routing is chosen per thread, not made for every thread: the framework
// keeps about 1.6 KB for each thread that sets a target (or logs at all) for
// the rest of the process, so threads that never log stay without.
#pragma once

#include <wx/log.h>

namespace threadlog {

// A log target that takes records from any thread, at the same time as the
// main thread writes into it.
class Sink {
public:
    virtual void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) = 0;

protected:
    ~Sink() = default;
};

// Makes `sink` the target of worker threads' records (null: none) and
// returns the one before. Once it returns, no worker is writing into the one
// before.
Sink* setSink(Sink* sink);
// As setSink(nullptr) when `sink` is the current one; for a target going away.
void forget(Sink* sink);

// Called on a worker thread before it logs: its records go to the sink from
// this thread. While there is no sink (before the program has set its target
// up, or after it is gone) they wait for the main thread as the framework
// has them wait.
void routeThisThread();

}  // namespace threadlog
