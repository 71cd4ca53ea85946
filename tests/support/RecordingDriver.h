// The client driver's queue as the link sees it, recording what reaches it:
// each server message with its connection, and each order. It
// gives every answer to a USB request `room` bytes (a whole frame unless a
// test says less) and counts how often it was asked.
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

    std::atomic<uint32_t> room{wire::maxFrameSize};
    std::atomic<unsigned> roomAsked{0};
    std::atomic<uint16_t> lastAskedConnection{0};
    std::atomic<uint32_t> lastAskedAddress{0};

private:
    Mutex mutex;
    std::vector<Item> items GUARDED_BY(mutex);
    std::vector<Order> orders GUARDED_BY(mutex);
};
