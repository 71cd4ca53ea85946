// A byte budget that many holders share, so that what they hold together
// stays bounded however many of them there are. Each holder counts what it
// holds in its own Account; a take waits while the whole is spent.
//
// Two kinds of take. takeWithin never passes the limit: it waits for room
// however little its holder holds, and goes beyond the limit only when
// nothing counted can be given back before a waiting take goes on (all of
// it is held by such takes themselves; an empty whole too, so a share larger
// than the whole still gets in, alone). take lets a holder that holds
// nothing have its next share, however full the whole is: for shares whose
// holder gives them back by itself at once, or that turn what the holder
// holds into a smaller form; the whole may run over its limit by about one
// such share per holder.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "base/Mutex.h"

class SharedBudget {
public:
    explicit SharedBudget(size_t limit) : limit(limit) {}
    // `drained` is called (outside the lock, on the thread that gives back)
    // each time the whole falls to a 32nd of its limit after it held at
    // least a quarter of it: the moment a burst is over.
    SharedBudget(size_t limit, std::function<void()> drained) : limit(limit), drained(std::move(drained)) {}
    SharedBudget(const SharedBudget&) = delete;
    SharedBudget& operator=(const SharedBudget&) = delete;

    class Account;

    struct Stats {
        size_t bytes = 0;
        size_t peakBytes = 0;
        size_t waiting = 0;  // takes waiting for room
    };
    Stats stats() const EXCLUDES(mutex);
    // The peak counts from now on (a measurement's start).
    void restartPeak() EXCLUDES(mutex);

    const size_t limit;

private:
    friend class Account;

    const std::function<void()> drained;
    mutable Mutex mutex;
    CondVar room;
    bool burst GUARDED_BY(mutex) = false;  // a quarter of the limit was held since the last drain
    // What the takes waiting in takeWithin hold themselves: it comes back
    // only once one of them goes on.
    size_t stuck GUARDED_BY(mutex) = 0;
    size_t bytes GUARDED_BY(mutex) = 0;
    size_t peakBytes GUARDED_BY(mutex) = 0;
    size_t waiting GUARDED_BY(mutex) = 0;
};

// One holder's part of a shared budget. Its counts change only under the
// budget's lock; they are atomic so that they can be read without it.
class SharedBudget::Account {
public:
    explicit Account(std::shared_ptr<SharedBudget> whole) : whole(std::move(whole)) {}
    // Gives back whatever is still counted.
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Waits until `bytes` more fit the whole and the account's own `cap`,
    // or this account holds nothing, or it has been opened, or `untilZero`
    // (when given) is zero; then counts them. Whoever brings `untilZero` to
    // zero then gives something back, or opens the account, so the wait sees
    // it.
    void take(size_t bytes, const std::atomic<size_t>* untilZero = nullptr,
              size_t cap = std::numeric_limits<size_t>::max());
    // Waits until `bytes` more fit the whole, and the account's own `cap`
    // unless all it holds is the caller's `own`; or until all the whole
    // holds is what takes waiting here hold themselves (nothing else will be
    // given back: one of them must go on); or until the account has been
    // opened. Then counts them. `own`: what the caller holds and gives back
    // only after this take (part of the same piece of work).
    void takeWithin(size_t bytes, size_t cap, size_t own);
    // Counts bytes at once: for bytes the holder already has, whose taking
    // must not wait (the wait could be on itself).
    void add(size_t bytes);
    void giveBack(size_t bytes);
    // Lends `bytes` the calling thread has in hand (counted here, and given
    // back once its piece of work is done) to the takes that same thread
    // makes meanwhile: they count against the loan first, so turning what
    // it holds into another form counts only what that form holds beyond
    // it. endLoan gives back what the takes left of it.
    void lend(size_t bytes);
    void endLoan();
    // Lifts the wait for good and wakes a waiting take: for a close, which
    // must not wait on consumers that may never come back.
    void open();

    size_t held() const { return heldBytes.load(); }
    // The most it ever held at once.
    size_t peak() const { return peakHeld.load(); }
    bool waiting() const { return waiters.load() != 0; }
    const std::shared_ptr<SharedBudget>& budget() const { return whole; }

private:
    const std::shared_ptr<SharedBudget> whole;
    std::atomic<size_t> heldBytes{0};
    std::atomic<size_t> peakHeld{0};
    std::atomic<int> waiters{0};
    std::atomic<bool> opened{false};
    // The loan and the thread it is for; changed under the budget's lock.
    std::atomic<size_t> loan{0};
    std::atomic<std::thread::id> lender{};
};
