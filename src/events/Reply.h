// The answer to one request that a worker thread posts on the bus and waits
// for: a state shared by the waiter and the event, so that neither holds a
// pointer into the other's stack, and whichever lets go last frees it. The
// event carries a ReplyTo; when its last copy goes without an answer (the
// event was dropped, or its handler gave none), the waiter is released as
// abandoned instead of waiting for an answer that cannot come.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/Mutex.h"

template <class T>
class Reply {
public:
    enum class Outcome { Pending, Answered, Abandoned };

    // The first of answer and abandon decides; later calls change nothing.
    // Both wake the waiter. answer returns false when it came too late.
    bool answer(T value) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        if (outcome != Outcome::Pending) return false;
        given = std::move(value);
        outcome = Outcome::Answered;
        // Woken with the lock held: the waiter cannot free the state between
        // our last touch and the wake-up.
        condition.notifyAll();
        return true;
    }
    void abandon() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        if (outcome != Outcome::Pending) return;
        outcome = Outcome::Abandoned;
        condition.notifyAll();
    }

    // Whether neither an answer nor an abandon came yet.
    bool pending() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return outcome == Outcome::Pending;
    }

    // Waits until the request is answered or abandoned, or until `deadline`
    // (then Pending).
    Outcome waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        while (outcome == Outcome::Pending && condition.waitUntil(mutex, deadline)) {}
        return outcome;
    }
    // Waits without a deadline: for requests that are always answered or
    // abandoned (see ReplyTo).
    Outcome wait() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        while (outcome == Outcome::Pending) condition.wait(mutex);
        return outcome;
    }

    // Hands the answer (T's default before one was given) to `use` under the
    // lock, so it can be copied out and then wiped in place.
    template <class F>
    void consume(F&& use) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        use(given);
    }

private:
    Mutex mutex;
    CondVar condition;
    Outcome outcome GUARDED_BY(mutex) = Outcome::Pending;
    T given GUARDED_BY(mutex){};
};

// What a request event carries: the right to answer. Copies share it (the
// bus copies payloads in and out of events); when the last copy goes, a
// request still unanswered is abandoned. The default one answers nobody.
template <class T>
class ReplyTo {
public:
    ReplyTo() = default;
    explicit ReplyTo(std::shared_ptr<Reply<T>> reply) : answerer(std::make_shared<Answerer>(std::move(reply))) {}

    explicit operator bool() const { return answerer != nullptr; }

    // See Reply::answer; false also when nobody waits.
    bool answer(T value) const { return answerer && answerer->reply->answer(std::move(value)); }
    // Whether the waiter still waits: not answered, and not given up (a
    // waiter that stops waiting abandons its reply).
    bool pending() const { return answerer && answerer->reply->pending(); }

private:
    struct Answerer {
        explicit Answerer(std::shared_ptr<Reply<T>> reply) : reply(std::move(reply)) {}
        Answerer(const Answerer&) = delete;
        Answerer& operator=(const Answerer&) = delete;
        ~Answerer() { reply->abandon(); }
        const std::shared_ptr<Reply<T>> reply;
    };
    std::shared_ptr<const Answerer> answerer;
};
