// Where a connection's protocol handler hands server messages meant for the
// kernel side: the client driver's queue, seen from the link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Mutex.h"
#include "base/SharedBudget.h"
#include "wire/Message.h"

// One connection's part of the driver's transmit queue: the answers it
// queued that the transmit thread has not handled yet. Each stays counted in
// the connection's share of the receive budget until the thread is done with
// it, and a connection has at most `maxItems` of them waiting, holding at
// most `maxBytes` (an answer larger than that gets into an empty part alone).
// Shared by the connection and the places its answers hold, which may
// outlive it.
class DriverBacklog : public std::enable_shared_from_this<DriverBacklog> {
public:
    // A real device has a few such answers out at a time: each answers one
    // request, and the kernel has only so many open.
    static constexpr size_t maxItems = 32;
    static constexpr size_t maxBytes = 256 * 1024;

    // `account`: where the answers are counted (none: nothing is).
    explicit DriverBacklog(std::shared_ptr<SharedBudget::Account> account) : account(std::move(account)) {}
    DriverBacklog(const DriverBacklog&) = delete;
    DriverBacklog& operator=(const DriverBacklog&) = delete;

    // One answer's place in the queue. When it goes (the transmit thread is
    // done with the answer, or the queue is dropped) its bytes are given
    // back to the account and the part has room for one more.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : backlog(std::move(other.backlog)), bytes(other.bytes) { other.bytes = 0; }
        Place& operator=(Place&& other) noexcept;
        ~Place() { release(); }
        explicit operator bool() const { return backlog != nullptr; }

    private:
        friend class DriverBacklog;
        Place(std::shared_ptr<DriverBacklog> backlog, size_t bytes) : backlog(std::move(backlog)), bytes(bytes) {}
        void release();
        std::shared_ptr<DriverBacklog> backlog;
        size_t bytes = 0;
    };

    // A place for an answer whose `bytes` are counted in the account
    // already: the place takes that count over. Empty when the part is full
    // (the refusal is counted); the count then stays with the caller.
    Place reserve(size_t bytes) EXCLUDES(mutex);

    struct Stats {
        size_t items = 0;
        size_t bytes = 0;
        size_t peakItems = 0;
        size_t peakBytes = 0;
        uint64_t refused = 0;
    };
    Stats stats() const EXCLUDES(mutex);

private:
    void giveBack(size_t bytes) EXCLUDES(mutex);

    const std::shared_ptr<SharedBudget::Account> account;
    mutable Mutex mutex;
    Stats counts GUARDED_BY(mutex);
};

// What the client driver is told to do about a device or a connection.
enum class DriverOrder : uint8_t {
    attach,            // attach the device of a lend; its bind answer comes along
    detach,            // detach the device
    connectionClosed,  // detach every device of the connection
    streamEnded,       // the kernel let go of the device: release it
};

class DriverQueue {
public:
    // A server's answer for the kernel side. Takes ownership of the message.
    virtual void pushServerMessage(MessageBuffer message, uint16_t connectionId) = 0;
    // An answer that waits for the driver's transmit thread (see
    // wire::UsbAnswer::queued), with its place in its connection's part of
    // the queue, which the driver keeps until the thread is done with it.
    virtual void queueAnswer(MessageBuffer message, uint16_t connectionId, DriverBacklog::Place place) = 0;
    // An order, carried out in turn with the answers before it; `bindAnswer`
    // (owned from now on) only with attach.
    virtual void order(DriverOrder order, uint16_t connectionId, uint32_t address,
                       MessageBuffer bindAnswer = nullptr) = 0;
    // How long (the whole message) an answer to a USB request about the
    // device at `address` may be when it arrives on the connection now: what
    // the device's open requests can take, at least wire::statusAnswerLength;
    // 0 when the connection holds no such device. Asked on the connection's
    // reader thread for each such frame before its body is decoded, so it is
    // quick and allocates nothing.
    virtual uint32_t answerRoom(uint16_t connectionId, uint32_t address) = 0;
    // Whether the device at `address` of the connection has the request
    // `requestId` open: an answer that waits in the queue is worth keeping
    // only then. Asked on the reader thread like answerRoom.
    virtual bool requestOpen(uint16_t connectionId, uint32_t address, uint32_t requestId) = 0;

protected:
    ~DriverQueue() = default;
};

// Where a connection finds the client driver, which the application creates
// later (null until then).
using ClientDriverRef = const std::atomic<DriverQueue*>*;
