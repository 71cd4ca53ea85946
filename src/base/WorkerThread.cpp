#include "base/WorkerThread.h"

#include <system_error>

bool WorkerThread::start(std::function<void(WorkerThread&)> body) {
    if (thread.joinable()) return false;
    stopFlag.store(false, std::memory_order_release);
    try {
        thread = std::thread([this, body = std::move(body)] { body(*this); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool WorkerThread::sleepFor(std::chrono::milliseconds total, std::chrono::milliseconds step) const {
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
