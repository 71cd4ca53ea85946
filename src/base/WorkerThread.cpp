#include "base/WorkerThread.h"

#include <pthread.h>
#include <wx/app.h>
#include <wx/thread.h>

#include <cerrno>
#include <system_error>

class WorkerThread::Host final : public wxThread {
public:
    explicit Host(std::function<void()> run) : wxThread(wxTHREAD_JOINABLE), run(std::move(run)) {}

private:
    ExitCode Entry() override {
        run();
        return nullptr;
    }
    std::function<void()> run;
};

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() { stopAndJoin(); }

bool WorkerThread::start(std::string name, std::function<void(WorkerThread&)> body) {
    if (running()) return false;
    if (name.size() > maxNameBytes) name.resize(maxNameBytes);
    // Cleared before the flag: a stop requested from here on wakes again.
    if (const os::Waker* w = madeWaker.load()) w->clear();
    stopFlag.store(false);
    auto run = [this, name = std::move(name), body = std::move(body)] {
        // Named by itself, so the name is there before anything it does.
        pthread_setname_np(pthread_self(), name.c_str());
        body(*this);
    };
    if (wxTheApp) {
        auto made = std::make_unique<Host>(std::move(run));
        if (made->Create() != wxTHREAD_NO_ERROR || made->Run() != wxTHREAD_NO_ERROR) {
            errno = EAGAIN;  // what the framework does not pass on: the thread limit
            return false;
        }
        host = std::move(made);
        return true;
    }
    try {
        thread = std::thread(std::move(run));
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

namespace {

// Out of line and not a tail call, so that the thread sanitizer's stack of
// any lock taken inside the wait names WorkerThread::join: on the main thread
// the framework lets its GUI lock go and takes it back there (tests/tsan.supp).
[[gnu::noinline]] bool waitForEnd(wxThread& thread) {
    return thread.Wait() != reinterpret_cast<wxThread::ExitCode>(-1);
}

}  // namespace

void WorkerThread::join() {
    if (host && wxThread::GetCurrentId() != host->GetId()) {
        waitForEnd(*host);
        host.reset();
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}
