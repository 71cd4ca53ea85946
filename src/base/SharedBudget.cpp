#include "base/SharedBudget.h"

SharedBudget::Stats SharedBudget::stats() const {
    MutexLock lock(mutex);
    return Stats{bytes, peakBytes, waiting};
}

SharedBudget::Account::~Account() { giveBack(heldBytes.load()); }

namespace {
bool fits(size_t held, size_t weight, size_t limit) { return weight <= limit && held <= limit - weight; }
}  // namespace

void SharedBudget::Account::take(size_t weight, const std::atomic<size_t>* untilZero, size_t cap) {
    SharedBudget& b = *whole;
    MutexLock lock(b.mutex);
    bool counted = false;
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
        if (b.burst && b.bytes <= b.limit / 32) {
            b.burst = false;
            drained = true;
        }
    }
    if (wake) b.room.notifyAll();
    if (drained && b.drained) b.drained();
}

void SharedBudget::Account::open() {
    SharedBudget& b = *whole;
    {
        MutexLock lock(b.mutex);
        opened = true;
    }
    b.room.notifyAll();
}
