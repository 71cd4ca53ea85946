#include "base/SharedBudget.h"

SharedBudget::Stats SharedBudget::stats() const {
    MutexLock lock(mutex);
    return Stats{bytes, peakBytes, waiting};
}

SharedBudget::Account::~Account() { giveBack(heldBytes.load()); }

void SharedBudget::Account::take(size_t weight, const std::atomic<size_t>* untilZero) {
    SharedBudget& b = *whole;
    MutexLock lock(b.mutex);
    bool counted = false;
    while (!opened.load() && heldBytes.load() != 0 && (!untilZero || untilZero->load() != 0) &&
           (weight > b.limit || b.bytes > b.limit - weight)) {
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
    heldBytes += weight;
    b.bytes += weight;
    if (b.bytes > b.peakBytes) b.peakBytes = b.bytes;
}

void SharedBudget::Account::add(size_t weight) {
    SharedBudget& b = *whole;
    MutexLock lock(b.mutex);
    heldBytes += weight;
    b.bytes += weight;
    if (b.bytes > b.peakBytes) b.peakBytes = b.bytes;
}

void SharedBudget::Account::giveBack(size_t weight) {
    if (weight == 0) return;
    SharedBudget& b = *whole;
    bool wake;
    {
        MutexLock lock(b.mutex);
        heldBytes -= weight;
        b.bytes -= weight;
        wake = b.waiting != 0;
    }
    if (wake) b.room.notifyAll();
}

void SharedBudget::Account::open() {
    SharedBudget& b = *whole;
    {
        MutexLock lock(b.mutex);
        opened = true;
    }
    b.room.notifyAll();
}
