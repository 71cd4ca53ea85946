// A first-in first-out hand-over between threads: a mutex, a condition, a
// list and its count. By convention a null item tells the consumer to end.
#pragma once

#include <deque>
#include <utility>

#include "base/Mutex.h"

template <class T>
class ThreadQueue {
public:
    void push(T item) EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            items.push_back(std::move(item));
        }
        ready.notifyOne();
    }

    // Waits for the first item. `more` tells whether further items were
    // waiting behind it when it was taken.
    T pop(bool* more = nullptr) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        while (items.empty()) ready.wait(mutex);
        T item = std::move(items.front());
        items.pop_front();
        if (more) *more = !items.empty();
        return item;
    }

    size_t size() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return items.size();
    }

    // Drops every waiting item (their destructors free them).
    void clear() EXCLUDES(mutex) {
        std::deque<T> dropped;
        MutexLock lock(mutex);
        dropped.swap(items);
    }

private:
    Mutex mutex;
    CondVar ready;
    std::deque<T> items GUARDED_BY(mutex);
};
