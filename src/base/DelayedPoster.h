// Events that are due later (an auto-use delay, the pause before a device
// this client was pushed off is taken again, a retry, the second step of a
// port power cycle): one worker thread, owned and stopped by the
// application, posts each when its time comes. Nothing is posted once
// stop() has returned, so a delayed step never reaches an application that
// is gone.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "base/Mutex.h"
#include "base/WorkerThread.h"

class DelayedPoster {
public:
    using Clock = std::chrono::steady_clock;

    DelayedPoster() = default;
    ~DelayedPoster() { stop(); }
    DelayedPoster(const DelayedPoster&) = delete;
    DelayedPoster& operator=(const DelayedPoster&) = delete;

    // Runs `post` on the worker thread after `delay`; false after stop().
    bool postAfter(std::chrono::milliseconds delay, std::function<void()> post) EXCLUDES(mutex);
    // Drops what is not due yet and joins the thread.
    void stop() EXCLUDES(mutex);
    bool stopped() const EXCLUDES(mutex);
    // Posts not due yet.
    size_t waiting() const EXCLUDES(mutex);

private:
    void run(WorkerThread& self) EXCLUDES(mutex);

    mutable Mutex mutex;
    CondVar changed;
    std::multimap<Clock::time_point, std::function<void()>> due GUARDED_BY(mutex);
    bool ended GUARDED_BY(mutex) = false;
    WorkerThread thread;
};
