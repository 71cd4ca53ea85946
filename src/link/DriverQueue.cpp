/*
 * Counts a connection's waiting driver answers under one mutex. reserve admits an answer and
 * returns a Place holding a shared reference to the backlog. When that Place is destroyed or
 * assigned over, release returns its bytes to the counts and then to the account.
 */
#include "link/DriverQueue.h"

#include <algorithm>

DriverBacklog::Place& DriverBacklog::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        release();
        backlog = std::move(other.backlog);
        bytes = other.bytes;
        other.bytes = 0;
    }
    return *this;
}

void DriverBacklog::Place::release() {
    if (!backlog) return;
    backlog->giveBack(bytes);
    backlog.reset();
    bytes = 0;
}

DriverBacklog::Place DriverBacklog::reserve(size_t bytes) {
    {
        MutexLock lock(mutex);
        // An empty part admits any size, so a single 300 KiB answer still gets in. Otherwise items
        // must stay below 32 and bytes within 256 KiB.
        const bool fits = counts.items == 0 || (counts.items < maxItems && counts.bytes + bytes <= maxBytes);
        if (!fits) {
            ++counts.refused;
            return Place();
        }
        ++counts.items;
        counts.bytes += bytes;
        counts.peakItems = std::max(counts.peakItems, counts.items);
        counts.peakBytes = std::max(counts.peakBytes, counts.bytes);
    }
    return Place(shared_from_this(), bytes);
}

void DriverBacklog::giveBack(size_t bytes) {
    {
        MutexLock lock(mutex);
        --counts.items;
        counts.bytes -= bytes;
    }
    // The account is given back after the lock is released, so the backlog's mutex is never held
    // while calling into it.
    if (account) account->giveBack(bytes);
}

DriverBacklog::Stats DriverBacklog::stats() const {
    MutexLock lock(mutex);
    return counts;
}
