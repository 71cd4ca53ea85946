/*
 * Keeps due posts in a multimap ordered by time, which the worker shares under one lock. postAfter
 * adds an entry and starts the worker on first use. stop marks the poster ended, drops what waits
 * and joins the worker. run sleeps until the earliest entry is due, then removes it and calls it.
 */
#include "base/DelayedPoster.h"

bool DelayedPoster::postAfter(std::chrono::milliseconds delay, std::function<void()> post) {
    {
        MutexLock lock(mutex);
        if (ended) return false;
        due.emplace(Clock::now() + delay, std::move(post));
        if (!thread.running() && !thread.start("kx-delayed-post", [this](WorkerThread& self) { run(self); })) {
            // A worker that could not start would never post anything, so every waiting entry is
            // dropped and the caller gets false.
            due.clear();
            return false;
        }
    }
    changed.notifyAll();
    return true;
}

void DelayedPoster::stop() {
    {
        MutexLock lock(mutex);
        ended = true;
        due.clear();
    }
    changed.notifyAll();
    thread.stopAndJoin();
}

bool DelayedPoster::stopped() const {
    MutexLock lock(mutex);
    return ended;
}

size_t DelayedPoster::waiting() const {
    MutexLock lock(mutex);
    return due.size();
}

void DelayedPoster::run(WorkerThread&) {
    MutexLock lock(mutex);
    while (!ended) {
        if (due.empty()) {
            changed.wait(mutex);
            continue;
        }
        const auto first = due.begin();
        if (first->first > Clock::now()) {
            changed.waitUntil(mutex, first->first);
            continue;
        }
        // Posted under the lock: stop() cannot return between the check and
        // the post.
        const std::function<void()> post = std::move(first->second);
        due.erase(first);
        post();
    }
}
