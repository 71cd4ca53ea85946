// Device uses that are due later (an auto-use delay, the pause before a
// device this client was pushed off is taken again, a retry): one timer
// thread per application that hands each use over when it is due. Stopping
// drops what is still waiting and joins the thread, so nothing is handed
// over into an application that is going away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "base/Mutex.h"
#include "base/WorkerThread.h"

class DelayedUses {
public:
    // Called on the timer thread for each use that is due.
    using Handover = std::function<void(uint32_t address, uint16_t connectionId)>;

    explicit DelayedUses(Handover handover) : handover(std::move(handover)) {}
    ~DelayedUses() { stop(); }
    DelayedUses(const DelayedUses&) = delete;
    DelayedUses& operator=(const DelayedUses&) = delete;

    // Hands the use over after `delay`; ignored once stopped. False when the
    // timer thread could not be started.
    bool schedule(uint32_t address, uint16_t connectionId, std::chrono::milliseconds delay) EXCLUDES(mutex);
    // Drops every waiting use, ends the thread and refuses later ones. No
    // handover runs once this returns.
    void stop() EXCLUDES(mutex);
    size_t waiting() const EXCLUDES(mutex);

private:
    struct Use {
        uint32_t address;
        uint16_t connectionId;
    };
    void run(WorkerThread& self) EXCLUDES(mutex);

    const Handover handover;
    mutable Mutex mutex;
    CondVar changed;
    std::multimap<std::chrono::steady_clock::time_point, Use> due GUARDED_BY(mutex);
    bool stopped GUARDED_BY(mutex) = false;
    WorkerThread thread;
};
