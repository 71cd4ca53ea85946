/*
 * Keeps device uses in a multimap ordered by due time and hands each over on one timer thread.
 * schedule adds a use, wakes the thread and starts it on first need; run sleeps until the earliest
 * use is due or a change wakes it; stop clears the waiting uses and joins.
 */
#include "state/DelayedUses.h"

bool DelayedUses::schedule(uint32_t address, uint16_t connectionId, std::chrono::milliseconds delay) {
    MutexLock lock(mutex);
    if (stopped) return true;
    due.emplace(std::chrono::steady_clock::now() + delay, Use{address, connectionId});
    changed.notifyOne();
    if (thread.running()) return true;
    if (thread.start([this](WorkerThread& self) { run(self); })) return true;
    // The thread could not start, so every waiting use is dropped, not only this one.
    due.clear();
    return false;
}

void DelayedUses::stop() {
    {
        MutexLock lock(mutex);
        stopped = true;
        due.clear();
        changed.notifyAll();
    }
    thread.stopAndJoin();
}

size_t DelayedUses::waiting() const {
    MutexLock lock(mutex);
    return due.size();
}

void DelayedUses::run(WorkerThread&) {
    MutexLock lock(mutex);
    while (!stopped) {
        if (due.empty()) {
            changed.wait(mutex);
            continue;
        }
        // The multimap keeps the earliest due time first; equal times keep their insertion order.
        const auto first = due.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            // Woken early by a new, earlier use or by stop, the loop checks again.
            changed.waitUntil(mutex, first->first);
            continue;
        }
        const Use use = first->second;
        due.erase(first);
        // Under the lock: stop() cannot return while a handover runs.
        handover(use.address, use.connectionId);
    }
}
