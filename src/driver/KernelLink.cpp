#include "driver/KernelLink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

int KernelLink::writeUnit(iovec* parts, int count, size_t& sent) {
    sent = 0;
    MutexLock lock(writeLock);
    while (count > 0) {
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        sent += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return 0;
}

void KernelLink::shutdown() { ::shutdown(socket.get(), SHUT_RDWR); }

void KernelLink::addPending(const usbip::Header& header, const uint8_t* isoDescriptors) {
    MutexLock lock(pendingLock);
    Slot* free = nullptr;
    Slot* target = nullptr;
    for (Slot& slot : pending) {
        if (slot.used && slot.urb.header.seqnum == header.seqnum) {
            target = &slot;
            break;
        }
        if (!slot.used && !free) free = &slot;
    }
    if (!target) target = free;
    if (!target) {
        pending.emplace_back();
        target = &pending.back();
    }
    target->used = true;
    target->urb.header = header;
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
    if (--answering == 0) answersDone.notifyAll();
}

void KernelLink::waitForAnswers() {
    MutexLock lock(pendingLock);
    while (answering != 0) answersDone.wait(pendingLock);
}

bool KernelLink::takeLocked(uint32_t seqnum, PendingUrb& out) {
    for (Slot& slot : pending) {
        if (!slot.used || slot.urb.header.seqnum != seqnum) continue;
        slot.used = false;
        out.header = slot.urb.header;
        out.isoDescriptors.swap(slot.urb.isoDescriptors);
        return true;
    }
    return false;
}

void KernelLink::dropAllPending() {
    MutexLock lock(pendingLock);
    for (Slot& slot : pending) slot.used = false;
}

size_t KernelLink::pendingCount() {
    MutexLock lock(pendingLock);
    size_t n = 0;
    for (const Slot& slot : pending) n += slot.used;
    return n;
}
