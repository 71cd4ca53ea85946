// The client's end of the stream socket on which the kernel speaks USB/IP
// for one attached device, with the requests of that device that wait for
// their server's answer. Shared by reference count between the device's
// receive thread and the transmit thread, so nothing ever writes to a
// descriptor number that was closed and reused.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/Mutex.h"
#include "os/Fd.h"
#include "wire/UsbIp.h"

// A request sent to a server and not answered yet.
struct PendingUrb {
    usbip::Header header;
    // The kernel's ISO packet descriptors as sent (16 bytes each), for an
    // isochronous request.
    std::vector<uint8_t> isoDescriptors;
};

class KernelLink {
public:
    KernelLink(int fd, uint16_t connectionId, uint32_t remoteAddress, uint8_t devid)
        : connectionId(connectionId), remoteAddress(remoteAddress), devid(devid), socket(fd) {}
    KernelLink(const KernelLink&) = delete;
    KernelLink& operator=(const KernelLink&) = delete;

    int fd() const { return socket.get(); }

    // Writes the parts (at most os::maxSendParts) as one unit (no other
    // write to this socket comes in between), looping over short writes. 0, or the errno of the failure;
    // `sent` tells how many bytes went out before it.
    int writeUnit(iovec* parts, int count, size_t& sent) EXCLUDES(writeLock);
    // Ends the receive thread's reads: the kernel's side may never close.
    void shutdown();

    // Records a request before it is routed, so its answer always finds it.
    // An entry with the same seqnum is replaced. `isoDescriptors` holds
    // header.numberOfPackets descriptors for an isochronous request, else null.
    void addPending(const usbip::Header& header, const uint8_t* isoDescriptors) EXCLUDES(pendingLock);
    // Takes the request out; false when none waits under that seqnum. The
    // descriptor buffers are exchanged, so both sides keep their capacity.
    bool takePending(uint32_t seqnum, PendingUrb& out) EXCLUDES(pendingLock);
    // takePending for a server's answer: until answerDone, its reply is
    // being made and written.
    bool takeForAnswer(uint32_t seqnum, PendingUrb& out) EXCLUDES(pendingLock);
    void answerDone() EXCLUDES(pendingLock);
    // Waits until no reply is being made. A request that is no longer
    // pending may have its reply on the way, and the kernel needs that
    // RET_SUBMIT before a RET_UNLINK for the same request: one written after
    // this call comes after it.
    void waitForAnswers() EXCLUDES(pendingLock);
    void dropAllPending() EXCLUDES(pendingLock);
    // Whether a request waits under that seqnum.
    bool isPending(uint32_t seqnum) EXCLUDES(pendingLock);
    size_t pendingCount() EXCLUDES(pendingLock);
    // The longest answer any pending request may get (urb::longestAnswer);
    // 0 with none pending. Any thread, without a lock: it is read for every
    // answer frame before the frame is decoded.
    uint32_t longestPendingAnswer() const { return longestAnswer.load(std::memory_order_acquire); }

    // bConfigurationValue of the active configuration: set by a successful
    // SET_CONFIGURATION's answer, read when an endpoint's kind is learnt.
    std::atomic<uint32_t> currentConfiguration{1};

    // Whom the kernel reaches through this socket.
    const uint16_t connectionId;
    const uint32_t remoteAddress;
    const uint8_t devid;

private:
    struct Slot {
        bool used = false;
        uint32_t answerLength = 0;  // urb::longestAnswer of the request
        PendingUrb urb;
    };

    bool takeLocked(uint32_t seqnum, PendingUrb& out) REQUIRES(pendingLock);
    // Books a slot's request in or out of the longest answer.
    void countIn(uint32_t answerLength) REQUIRES(pendingLock);
    void countOut(uint32_t answerLength) REQUIRES(pendingLock);

    os::Fd socket;
    Mutex writeLock;
    Mutex pendingLock;
    // Replies being made. A wait for none can last while more answers come,
    // but no longer than the requests already sent take: the waiting thread
    // is the one that sends them.
    int answering GUARDED_BY(pendingLock) = 0;
    CondVar answersDone;
    // Slots are reused, so a steady stream of requests allocates nothing here.
    std::vector<Slot> pending GUARDED_BY(pendingLock);
    // The largest answerLength of the used slots and how many have it: the
    // slots are scanned again only when the last of those leaves.
    uint32_t largest GUARDED_BY(pendingLock) = 0;
    size_t largestCount GUARDED_BY(pendingLock) = 0;
    std::atomic<uint32_t> longestAnswer{0};  // `largest`, for readers without the lock
};
