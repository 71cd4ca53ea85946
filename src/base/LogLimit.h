// Coalesces repeated log records of one kind from one source (a server's
// connection), so that what a peer sends decides at most a bounded number
// of log bytes a second: in each window, at most `perWindow` records of a
// kind are written and the rest only counted. The first record of that kind
// in a later window, or the source's end, brings the count out once
// ("... N more").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/Mutex.h"

class LogLimit {
public:
    using Clock = std::chrono::steady_clock;

    // Records of one kind written per window at most, and the window: ten a
    // second lets a real server's occasional burst through whole.
    static constexpr unsigned defaultPerWindow = 10;
    static constexpr Clock::duration defaultWindow = std::chrono::seconds(1);

    explicit LogLimit(unsigned perWindow = defaultPerWindow, Clock::duration window = defaultWindow)
        : perWindow(perWindow), window(window) {}
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    // Whether a record of `kind` is to be written now. `more` is set to the
    // records of that kind left out before it that are to be reported first
    // (0: none). Kinds come from a small fixed set the caller chooses (a
    // record's kind, perhaps with a message type): each costs a few bytes
    // for the source's life.
    bool admit(uint32_t kind, uint64_t& more, Clock::time_point now = Clock::now()) EXCLUDES(mutex);

    // The counts not reported yet, kind by kind, each then cleared: for the
    // source's end.
    std::vector<std::pair<uint32_t, uint64_t>> takeUnreported() EXCLUDES(mutex);

private:
    struct Kind {
        Clock::time_point windowStart;
        unsigned written = 0;
        uint64_t leftOut = 0;
    };

    const unsigned perWindow;
    const Clock::duration window;
    Mutex mutex;
    std::map<uint32_t, Kind> kinds GUARDED_BY(mutex);
};
