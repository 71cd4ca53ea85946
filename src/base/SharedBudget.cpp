/*
 * Keeps the shared count behind each Account. Every change to an account's counts and to the
 * whole's bytes, peak and waiting count happens under the budget's one mutex. Waiting takes sleep
 * on the room condition and recheck their test on each wake. giveBack, endLoan and open wake them
 * only after the lock is let go.
 */
#include "base/SharedBudget.h"

#include <algorithm>

SharedBudget::Stats SharedBudget::stats() const {
    MutexLock lock(mutex);
    return Stats{bytes, peakBytes, waiting};
}

void SharedBudget::restartPeak() {
    MutexLock lock(mutex);
    peakBytes = bytes;
}

SharedBudget::Account::~Account() { giveBack(heldBytes.load()); }

namespace {
// Compares without adding, so held + weight cannot overflow: with limit 100, held 90 and weight 20
// this tests 90 <= 80, which is false.
bool fits(size_t held, size_t weight, size_t limit) { return weight <= limit && held <= limit - weight; }
}  // namespace

void SharedBudget::Account::take(size_t weight, const std::atomic<size_t>* untilZero, size_t cap) {
    SharedBudget& b = *whole;
    MutexLock lock(b.mutex);
    // Only takes on the lending thread count against the loan first: a weight of 30 against a loan
    // of 50 leaves a loan of 20 and returns without counting anything.
    if (loan.load() != 0 && lender.load() == std::this_thread::get_id()) {
        const size_t covered = std::min(loan.load(), weight);
        loan -= covered;
        weight -= covered;
        if (weight == 0) return;
    }
    bool counted = false;
    // An account that holds nothing goes on at once, however full the whole is.
    while (!opened.load() && heldBytes.load() != 0 && (!untilZero || untilZero->load() != 0) &&
           (!fits(b.bytes, weight, b.limit) || !fits(heldBytes.load(), weight, cap))) {
        if (!counted) {
            ++b.waiting;
            ++waiters;
            counted = true;
        }
        b.room.wait(b.mutex);
    }
    if (counted) {
        --waiters;
        --b.waiting;
    }
    if ((heldBytes += weight) > peakHeld.load()) peakHeld = heldBytes.load();
    b.bytes += weight;
    if (b.bytes > b.peakBytes) b.peakBytes = b.bytes;
    if (b.bytes >= b.limit / 4) b.burst = true;
}

void SharedBudget::Account::takeWithin(size_t weight, size_t cap, size_t own) {
    SharedBudget& b = *whole;
    MutexLock lock(b.mutex);
    bool counted = false;
    const auto mayGo = [&]() REQUIRES(b.mutex) {
        if (opened.load()) return true;
        const bool withinCap = heldBytes.load() <= own || fits(heldBytes.load(), weight, cap);
        if (!withinCap) return false;
        // Own bytes are among the stuck ones while this take waits.
        return fits(b.bytes, weight, b.limit) || b.bytes <= b.stuck + (counted ? 0 : own);
    };
    while (!mayGo()) {
        if (!counted) {
            ++b.waiting;
            ++waiters;
            b.stuck += own;
            counted = true;
            // Now all may be stuck: another waiter may be the one to go on.
            if (b.bytes <= b.stuck) b.room.notifyAll();
            continue;
        }
        b.room.wait(b.mutex);
    }
    if (counted) {
        --waiters;
        --b.waiting;
        b.stuck -= own;
    }
    if ((heldBytes += weight) > peakHeld.load()) peakHeld = heldBytes.load();
    b.bytes += weight;
    if (b.bytes > b.peakBytes) b.peakBytes = b.bytes;
    if (b.bytes >= b.limit / 4) b.burst = true;
}

void SharedBudget::Account::add(size_t weight) {
    SharedBudget& b = *whole;
    MutexLock lock(b.mutex);
    if ((heldBytes += weight) > peakHeld.load()) peakHeld = heldBytes.load();
    b.bytes += weight;
    if (b.bytes > b.peakBytes) b.peakBytes = b.bytes;
    if (b.bytes >= b.limit / 4) b.burst = true;
}

void SharedBudget::Account::giveBack(size_t weight) {
    if (weight == 0) return;
    SharedBudget& b = *whole;
    bool wake;
    bool drained = false;
    {
        MutexLock lock(b.mutex);
        heldBytes -= weight;
        b.bytes -= weight;
        wake = b.waiting != 0;
        // With limit 3200, reaching 800 bytes sets burst; falling to 100 or less clears it and
        // reports drained once.
        if (b.burst && b.bytes <= b.limit / 32) {
            b.burst = false;
            drained = true;
        }
    }
    if (wake) b.room.notifyAll();
    // Called after the lock is let go, so drained may call stats without deadlock.
    if (drained && b.drained) b.drained();
}

void SharedBudget::Account::lend(size_t bytes) {
    MutexLock lock(whole->mutex);
    loan = bytes;
    lender = std::this_thread::get_id();
}

void SharedBudget::Account::endLoan() {
    size_t left;
    {
        MutexLock lock(whole->mutex);
        // The loan is cleared under the lock, and what is left is given back outside it, because
        // giveBack takes the lock itself.
        left = loan.exchange(0);
        lender = std::thread::id();
    }
    giveBack(left);
}

void SharedBudget::Account::open() {
    SharedBudget& b = *whole;
    {
        MutexLock lock(b.mutex);
        opened = true;
    }
    b.room.notifyAll();
}
