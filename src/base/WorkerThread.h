// One worker thread with its stop flag: started, asked to stop and joined in
// one place, so no owner can forget a join or join a thread it never started.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread() { stopAndJoin(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Clears the stop flag before the thread exists, so a stop requested
    // right after start is never lost. Returns false when the thread could not
    // be created (the body then never runs).
    bool start(std::function<void(WorkerThread&)> body);

    void requestStop() { stopFlag.store(true, std::memory_order_release); }
    bool stopRequested() const { return stopFlag.load(std::memory_order_acquire); }

    // Sleeps `total` in steps of `step`; returns false as soon as a stop is requested.
    bool sleepFor(std::chrono::milliseconds total,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100)) const;

    bool running() const { return thread.joinable(); }
    void join();
    void stopAndJoin() {
        requestStop();
        join();
    }

private:
    std::atomic<bool> stopFlag{false};
    std::thread thread;
};
