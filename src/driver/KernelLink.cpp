/*
 * Implements the USB/IP socket to the kernel for one device and the table of requests that wait
 * for a server's answer. Writes are serialized by writeLock, while the pending table, the count of
 * replies in progress and the longest-answer bookkeeping share pendingLock. addPending books a
 * request into a reused slot, and takePending or takeForAnswer take it out again. countIn and
 * countOut keep the largest answer length current at each step, so longestPendingAnswer can be
 * read without the lock. takeForAnswer, answerDone and waitForAnswers form a counter that lets an
 * unlink wait for replies already being written.
 */
#include "driver/KernelLink.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "os/Socket.h"

// NoBufferRetry with zero tries and zero delay hands a lack of kernel buffers straight back as an
// error.
int KernelLink::writeUnit(iovec* parts, int count, size_t& sent) {
    MutexLock lock(writeLock);
    // The kernel's end is blocking: the send waits for room itself, and a
    // refusal for want of buffers is the caller's to report, not to retry.
    const os::IoResult r = os::sendAllParts(socket.get(), parts, count, 0, nullptr, os::noDeadline,
                                            os::NoBufferRetry{0, std::chrono::milliseconds(0)});
    sent = r.done;
    if (r.ok()) return 0;
    // A failure with no errno is still reported as EPIPE, so callers always see nonzero on
    // failure.
    return r.error != 0 ? r.error : EPIPE;
}

void KernelLink::shutdown() { os::shutdownSocket(socket.get()); }

void KernelLink::addPending(const usbip::Header& header, const uint8_t* isoDescriptors) {
    MutexLock lock(pendingLock);
    Slot* free = nullptr;
    Slot* target = nullptr;
    // One pass finds both an entry with the same seqnum and the first free slot; the matching
    // entry wins.
    for (Slot& slot : pending) {
        if (slot.used && slot.urb.header.seqnum == header.seqnum) {
            target = &slot;
            break;
        }
        if (!slot.used && !free) free = &slot;
    }
    // The old entry is booked out before the new one is booked in, so largestCount counts each
    // used slot once.
    if (target) {  // replaced: its request leaves first
        target->used = false;
        countOut(target->answerLength);
    }
    if (!target) target = free;
    // The vector grows only when no slot is free.
    if (!target) {
        pending.emplace_back();
        target = &pending.back();
    }
    target->used = true;
    target->answerLength = urb::longestAnswer(header);
    countIn(target->answerLength);
    target->urb.header = header;
    // With null descriptors the range is empty and the slot's vector is cleared.
    const size_t isoBytes = isoDescriptors ? size_t{header.numberOfPackets} * usbip::isoDescriptorSize : 0;
    target->urb.isoDescriptors.assign(isoDescriptors, isoDescriptors + isoBytes);
}

bool KernelLink::takePending(uint32_t seqnum, PendingUrb& out) {
    MutexLock lock(pendingLock);
    return takeLocked(seqnum, out);
}

bool KernelLink::takeForAnswer(uint32_t seqnum, PendingUrb& out) {
    // One step: an unlink never finds the request gone with no reply coming.
    MutexLock lock(pendingLock);
    if (!takeLocked(seqnum, out)) return false;
    ++answering;
    return true;
}

void KernelLink::answerDone() {
    MutexLock lock(pendingLock);
    // Waiters are woken only when the last reply in progress finishes.
    if (--answering == 0) answersDone.notifyAll();
}

void KernelLink::waitForAnswers() {
    MutexLock lock(pendingLock);
    while (answering != 0) answersDone.wait(pendingLock);
}

bool KernelLink::isPending(uint32_t seqnum) {
    MutexLock lock(pendingLock);
    for (const Slot& slot : pending)
        if (slot.used && slot.urb.header.seqnum == seqnum) return true;
    return false;
}

bool KernelLink::takeLocked(uint32_t seqnum, PendingUrb& out) {
    for (Slot& slot : pending) {
        if (!slot.used || slot.urb.header.seqnum != seqnum) continue;
        slot.used = false;
        // countOut runs after the slot is marked unused, so a rescan skips the leaving entry.
        countOut(slot.answerLength);
        out.header = slot.urb.header;
        out.isoDescriptors.swap(slot.urb.isoDescriptors);
        return true;
    }
    return false;
}

void KernelLink::dropAllPending() {
    MutexLock lock(pendingLock);
    for (Slot& slot : pending) slot.used = false;
    // Every slot leaves at once, so the totals are reset directly instead of through countOut.
    largest = 0;
    largestCount = 0;
    longestAnswer.store(0, std::memory_order_release);
}

// Example: with largest 64 and count 2, adding 64 gives count 3; adding 1024 gives largest 1024,
// count 1, and publishes it.
void KernelLink::countIn(uint32_t answerLength) {
    if (answerLength < largest) return;
    if (answerLength == largest) {
        ++largestCount;
        return;
    }
    largest = answerLength;
    largestCount = 1;
    longestAnswer.store(largest, std::memory_order_release);
}

// A rescan happens only when the last slot holding the largest leaves; example: largest 1024 with
// count 1 and two used slots of 64 left gives largest 64 with count 2.
void KernelLink::countOut(uint32_t answerLength) {
    if (answerLength != largest || --largestCount != 0) return;
    largest = 0;
    for (const Slot& slot : pending) {
        if (!slot.used || slot.answerLength < largest) continue;
        if (slot.answerLength > largest) {
            largest = slot.answerLength;
            largestCount = 0;
        }
        ++largestCount;
    }
    longestAnswer.store(largest, std::memory_order_release);
}

size_t KernelLink::pendingCount() {
    MutexLock lock(pendingLock);
    size_t n = 0;
    for (const Slot& slot : pending) n += slot.used;
    return n;
}
