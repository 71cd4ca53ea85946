/*
 * Runs callbacks at their due times on one worker thread. postAfter queues an entry under the
 * mutex, starts the thread on first need and wakes it. run sleeps until the first entry is due.
 * stop sets stopped, clears the queue and joins.
 */
#include "app/DelayedPoster.h"

bool DelayedPoster::postAfter(std::chrono::milliseconds delay, std::function<void()> post) {
    {
        MutexLock lock(mutex);
        if (stopped) return false;
        due.emplace(Clock::now() + delay, std::move(post));
        // If the thread fails to start, the queue is emptied, so no entry waits for a thread that
        // never runs.
        if (!thread.running() && !thread.start([this](WorkerThread& self) { run(self); })) {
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
        stopped = true;
        due.clear();
    }
    changed.notifyAll();
    thread.stopAndJoin();
}

void DelayedPoster::run(WorkerThread&) {
    MutexLock lock(mutex);
    while (!stopped) {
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
