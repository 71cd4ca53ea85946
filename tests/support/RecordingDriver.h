// The client driver's queue as the link sees it, recording what reaches it:
// each server message with its connection, and each order. It
// gives every answer to a USB request `room` bytes (a whole frame unless a
// test says less) and counts how often it was asked; it has every request
// open unless a test names the one that is. The places of queued answers
// go at once, as if handled, or are kept while `keepPlaces` is set, as if
// the transmit thread were busy, until releasePlaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "link/DriverQueue.h"
#include "wire/Message.h"

class RecordingDriver final : public DriverQueue {
public:
    struct Item {
        uint16_t connectionId;
        std::vector<uint8_t> message;
    };
    void pushServerMessage(MessageBuffer m, uint16_t connectionId) override EXCLUDES(mutex) {
        MutexLock lock(mutex);
        items.push_back({connectionId, std::vector<uint8_t>(m.get(), m.get() + msgLength(m.get()))});
    }
    void queueAnswer(MessageBuffer m, uint16_t connectionId, DriverBacklog::Place place) override EXCLUDES(mutex) {
        MutexLock lock(mutex);
        items.push_back({connectionId, std::vector<uint8_t>(m.get(), m.get() + msgLength(m.get()))});
        ++queued;
        if (keepPlaces) places.push_back(std::move(place));
    }
    void order(DriverOrder order, uint16_t connectionId, uint32_t address, MessageBuffer bindAnswer) override
        EXCLUDES(mutex) {
        MutexLock lock(mutex);
        orders.push_back({order, connectionId, address});
        // The bind answer of an attach reaches the driver as it came.
        if (bindAnswer)
            items.push_back(
                {connectionId, std::vector<uint8_t>(bindAnswer.get(), bindAnswer.get() + msgLength(bindAnswer.get()))});
    }
    uint32_t answerRoom(uint16_t connectionId, uint32_t address) override {
        lastAskedConnection = connectionId;
        lastAskedAddress = address;
        roomAsked.fetch_add(1);
        return room.load();
    }
    bool requestOpen(uint16_t, uint32_t, uint32_t requestId) override {
        const int64_t open = openRequest.load();
        return open < 0 || static_cast<uint32_t>(open) == requestId;
    }
    size_t queuedAnswers() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return queued;
    }
    void releasePlaces() EXCLUDES(mutex) {
        std::vector<DriverBacklog::Place> going;
        {
            MutexLock lock(mutex);
            keepPlaces = false;
            going.swap(places);
        }
    }
    std::vector<Item> messages() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return items;
    }
    struct Order {
        DriverOrder order;
        uint16_t connectionId;
        uint32_t address;
    };
    std::vector<Order> orderCalls() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return orders;
    }

    void keepQueuedPlaces() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        keepPlaces = true;
    }

    std::atomic<uint32_t> room{wire::maxFrameSize};
    std::atomic<int64_t> openRequest{-1};  // the one open request; negative: every one
    std::atomic<unsigned> roomAsked{0};
    std::atomic<uint16_t> lastAskedConnection{0};
    std::atomic<uint32_t> lastAskedAddress{0};

private:
    Mutex mutex;
    std::vector<Item> items GUARDED_BY(mutex);
    std::vector<Order> orders GUARDED_BY(mutex);
    size_t queued GUARDED_BY(mutex) = 0;
    bool keepPlaces GUARDED_BY(mutex) = false;
    std::vector<DriverBacklog::Place> places GUARDED_BY(mutex);
};
