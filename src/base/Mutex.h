// Annotated mutex, scoped lock and condition variable. std::mutex carries no
// thread-safety attributes in libstdc++, so every lock of the program goes
// through these thin wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m.lock(); }
    void unlock() RELEASE() { m.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

    std::mutex& native() { return m; }

private:
    std::mutex m;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu(mu) { mu.lock(); }
    ~MutexLock() RELEASE() { mu.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu;
};

// Waits release and re-take the mutex the caller already holds.
class CondVar {
public:
    void notifyOne() { cv.notify_one(); }
    void notifyAll() { cv.notify_all(); }

    void wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
        cv.wait(lk);
        lk.release();
    }

    // Returns false when the deadline passed.
    bool waitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
        std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
        const bool signalled = cv.wait_until(lk, deadline) == std::cv_status::no_timeout;
        lk.release();
        return signalled;
    }

private:
    std::condition_variable cv;
};
