// One worker thread with its stop flag: started, asked to stop and joined in
// one place, so no owner can forget a join or join a thread it never started.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "os/Waker.h"

class WorkerThread {
public:
    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Clears the stop flag before the thread exists, so a stop requested
    // right after start is never lost. Returns false, with errno set, when
    // the thread could not be created (a resource limit reached): the body
    // then never runs, and the caller must give up what it was for. `name`
    // is what ps, top and /proc show for the thread; the kernel keeps its
    // first 15 bytes.
    bool start(std::string name, std::function<void(WorkerThread&)> body);

    // Sets the flag, then wakes every wait that passes waker().
    void requestStop();
    bool stopRequested() const { return stopFlag.load(std::memory_order_acquire); }

    // Signalled from a stop request until the next start: thread bodies pass
    // it to their blocking waits so that a stop ends them at once. Made on
    // first use, so threads that never wait hold no descriptor for it; one
    // made after the stop request is signalled already.
    const os::Waker& waker() const EXCLUDES(wakerLock);

    // Sleeps `total`; returns false as soon as a stop is requested (or the
    // waker is signalled). `step` only matters when no waker could be made:
    // the flag is then checked every step.
    bool sleepFor(std::chrono::milliseconds total,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100)) const;

    bool running() const { return thread.joinable() || host; }
    void join();
    void stopAndJoin() {
        requestStop();
        join();
    }

    // What the kernel keeps of a thread's name.
    static constexpr size_t maxNameBytes = 15;

private:
    std::atomic<bool> stopFlag{false};
    mutable Mutex wakerLock;
    mutable std::unique_ptr<os::Waker> ownedWaker GUARDED_BY(wakerLock);
    // Set once, when the waker is made; read without the lock. Together with
    // the stop flag it is accessed sequentially consistent, so a stop and the
    // making of the waker always see each other.
    mutable std::atomic<const os::Waker*> madeWaker{nullptr};
    // Once the framework runs, a thread is one of its own: it frees what it
    // keeps for each thread that logged (a record per thread otherwise held
    // for good) when the thread ends. Before that, a plain thread.
    class Host;
    std::unique_ptr<Host> host;
    std::thread thread;
};
