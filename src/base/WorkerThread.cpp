#include "base/WorkerThread.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>

bool WorkerThread::start(std::string name, std::function<void(WorkerThread&)> body) {
    if (thread.joinable()) return false;
    if (name.size() > maxNameBytes) name.resize(maxNameBytes);
    // Cleared before the flag: a stop requested from here on wakes again.
    if (const os::Waker* w = madeWaker.load()) w->clear();
    stopFlag.store(false);
    try {
        thread = std::thread([this, name = std::move(name), body = std::move(body)] {
            // Named by itself, so the name is there before anything it does.
            pthread_setname_np(pthread_self(), name.c_str());
            body(*this);
        });
    } catch (const std::system_error& e) {
        errno = e.code().value() ? e.code().value() : EAGAIN;
        return false;
    }
    return true;
}

void WorkerThread::requestStop() {
    stopFlag.store(true);
    if (const os::Waker* w = madeWaker.load()) w->wake();
}

const os::Waker& WorkerThread::waker() const {
    if (const os::Waker* w = madeWaker.load()) return *w;
    MutexLock lock(wakerLock);
    if (!ownedWaker) {
        ownedWaker = std::make_unique<os::Waker>();
        madeWaker.store(ownedWaker.get());
        // A stop requested before the waker existed could not signal it.
        if (stopFlag.load()) ownedWaker->wake();
    }
    return *ownedWaker;
}

bool WorkerThread::sleepFor(std::chrono::milliseconds total, std::chrono::milliseconds step) const {
    if (stopRequested()) return false;
    const os::Waker& w = waker();
    if (w.valid()) {
        switch (os::sleepFor(&w, total)) {
            case os::WaitResult::TimedOut: return !stopRequested();
            case os::WaitResult::Woken: return false;
            default: break;  // the wait itself failed: sleep in steps instead
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (!stopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    }
    return false;
}

void WorkerThread::join() {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}
