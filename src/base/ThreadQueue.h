// A first-in first-out hand-over between threads: a mutex, a condition, a
// list and its count. By convention a null item tells the consumer to end;
// `end` tells it for good, and no `clear` takes that back.
//
// A queue may be bounded in items and in bytes (what `Weigh` says an item
// weighs), so that a producer faster than its consumer cannot grow it without
// end: `pushWait` waits for room, `tryPush` refuses. An item always gets into
// an empty queue, however much it weighs. `open` lifts the bound for good and
// wakes a waiting producer: for a close, which must not wait on a consumer
// that may never come back.
//
// A queue may also count its bytes in an account of a budget shared with
// other holders (see SharedBudget): an admitting queue's pushWait first waits
// for room in the whole; a counting queue adds what it takes in without
// waiting (its items were admitted elsewhere, and waiting there could wait on
// itself); a carrying queue takes over the count its producer made for each
// item and hands it on to whoever pops the item, who gives it back, so an
// item is counted once all the way and never drops out of the count between
// two holders.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "base/Mutex.h"
#include "base/SharedBudget.h"

// Items that weigh nothing: only their count is bounded.
struct WeighNothing {
    template <class T>
    size_t operator()(const T&) const {
        return 0;
    }
};

template <class T, class Weigh = WeighNothing>
class ThreadQueue {
public:
    struct Limits {
        size_t items = std::numeric_limits<size_t>::max();
        size_t bytes = std::numeric_limits<size_t>::max();
    };

    // What the queue holds now and the most it ever held.
    struct Stats {
        size_t items = 0;
        size_t bytes = 0;
        size_t peakItems = 0;
        size_t peakBytes = 0;
        bool producerWaiting = false;  // a producer waits for room
    };

    enum class Sharing { admits, counts, carries };

    ThreadQueue() = default;
    explicit ThreadQueue(Limits limits, std::shared_ptr<SharedBudget::Account> account = nullptr,
                         Sharing sharing = Sharing::admits)
        : limits(limits), account(std::move(account)), sharing(sharing) {}
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;
    ~ThreadQueue() { clear(); }

    // Appends whatever the bound says (end markers, and queues without one).
    void push(T item) EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            count(weigh(item));
            append(std::move(item));
        }
        ready.notifyOne();
    }

    // Appends when the item fits; otherwise leaves it with the caller and
    // returns false.
    bool tryPush(T& item) EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            const size_t weight = weigh(item);
            if (!fits(weight)) return false;
            count(weight);
            append(std::move(item));
        }
        ready.notifyOne();
        return true;
    }

    // Appends once the item fits, waiting for the consumer as long as it
    // takes, or until the queue is opened; an admitting queue first waits
    // for room in the shared budget (or for the account to be opened).
    void pushWait(T item) EXCLUDES(mutex) {
        const size_t weight = weigh(item);
        const bool admitted = account && sharing == Sharing::admits;
        if (admitted) account->take(weight);
        {
            MutexLock lock(mutex);
            ++waitingProducers;
            while (!fits(weight)) room.wait(mutex);
            --waitingProducers;
            if (!admitted) count(weight);
            append(std::move(item));
        }
        ready.notifyOne();
    }

    // Waits for the first item. `more` tells whether further items were
    // waiting behind it when it was taken.
    T pop(bool* more = nullptr) EXCLUDES(mutex) {
        bool wake;
        T item;
        {
            MutexLock lock(mutex);
            while (items.empty() && !ended) ready.wait(mutex);
            if (items.empty()) return endItem(more);
            wake = takeFront(item, more);
        }
        if (wake) room.notifyAll();
        uncount(weigh(item));
        return item;
    }

    // As pop, but waits no later than `deadline`: false, with `item` left
    // as it was, when nothing came by then (an end marker is an item).
    bool popUntil(T& item, std::chrono::steady_clock::time_point deadline, bool* more = nullptr) EXCLUDES(mutex) {
        bool wake;
        {
            MutexLock lock(mutex);
            while (items.empty() && !ended)
                if (!ready.waitUntil(mutex, deadline) && items.empty() && !ended) return false;
            if (items.empty()) {
                item = endItem(more);
                return true;
            }
            wake = takeFront(item, more);
        }
        if (wake) room.notifyAll();
        uncount(weigh(item));
        return true;
    }

    // Lifts the bound from now on and wakes every waiting producer.
    void open() EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            opened = true;
        }
        room.notifyAll();
    }

    // Ends the consumer for good: once what is queued has been taken, every
    // pop returns an empty item (as for an end marker) without waiting. A
    // marker pushed by a close could be dropped by a `clear` from another
    // thread before the consumer takes it, and the consumer would wait for
    // ever; this end stays.
    void end() EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            ended = true;
        }
        ready.notifyAll();
    }

    size_t size() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return items.size();
    }

    Stats stats() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return Stats{items.size(), bytes, peakItems, peakBytes, waitingProducers != 0};
    }

    // Drops every waiting item (their destructors free them).
    void clear() EXCLUDES(mutex) {
        std::deque<T> dropped;
        size_t droppedBytes;
        {
            MutexLock lock(mutex);
            dropped.swap(items);
            droppedBytes = bytes;
            bytes = 0;
        }
        room.notifyAll();
        release(droppedBytes);
    }

private:
    bool fits(size_t weight) const REQUIRES(mutex) {
        return opened || items.empty() ||
               (items.size() < limits.items && weight <= limits.bytes && bytes <= limits.bytes - weight);
    }

    // Moves the first item into `item`; true when a producer waits for the
    // room it left.
    bool takeFront(T& item, bool* more) REQUIRES(mutex) {
        item = std::move(items.front());
        items.pop_front();
        bytes -= weigh(item);
        if (more) *more = !items.empty();
        return waitingProducers != 0;
    }

    T endItem(bool* more) REQUIRES(mutex) {
        if (more) *more = false;
        return T{};
    }

    void append(T item) REQUIRES(mutex) {
        bytes += weigh(item);
        items.push_back(std::move(item));
        if (items.size() > peakItems) peakItems = items.size();
        if (bytes > peakBytes) peakBytes = bytes;
    }

    // Counts in the shared budget what the queue took in without a take.
    void count(size_t weight) {
        if (account && sharing != Sharing::carries) account->add(weight);
    }
    // What was popped: a carrying queue leaves it counted for the popper.
    void uncount(size_t weight) {
        if (account && sharing != Sharing::carries) account->giveBack(weight);
    }
    // What the queue itself lets go of.
    void release(size_t weight) {
        if (account) account->giveBack(weight);
    }

    const Limits limits;
    const std::shared_ptr<SharedBudget::Account> account;
    const Sharing sharing = Sharing::admits;
    const Weigh weigh{};
    Mutex mutex;
    CondVar ready;  // an item arrived
    CondVar room;   // an item left, or the bound was lifted
    std::deque<T> items GUARDED_BY(mutex);
    size_t bytes GUARDED_BY(mutex) = 0;
    size_t peakItems GUARDED_BY(mutex) = 0;
    size_t peakBytes GUARDED_BY(mutex) = 0;
    size_t waitingProducers GUARDED_BY(mutex) = 0;
    bool opened GUARDED_BY(mutex) = false;
    bool ended GUARDED_BY(mutex) = false;
};
