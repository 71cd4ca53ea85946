// Reads a byte stream (a stream socket) in the pieces its parser asks for,
// while each receive also takes whatever has already arrived behind the
// piece: queued commands then cost one system call between them, not one
// or two each. A large piece is read in place, never through the buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace os {

class StreamReader {
public:
    // What the caller holds that must not wait with the reader: while
    // `holding` says so, a receive that would wait runs `release` first.
    // Without it every receive just waits (one system call, no look first).
    struct WaitHook {
        bool (*holding)();
        void (*release)();
    };
    explicit StreamReader(int fd, WaitHook hook = {}) : fd(fd), hook(hook) {}
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Fills `into` with `length` bytes, what is buffered first. The count
    // read: less than `length` when the stream ended (errno 0) first; -1 on
    // failure (errno set).
    ssize_t read(uint8_t* into, size_t length);
    // Reads past `length` bytes; false when the stream ended or failed first.
    bool skip(uint64_t length);
    // Bytes already here, which the next read takes without waiting.
    size_t buffered() const { return end - start; }

private:
    static constexpr size_t capacity = 4096;
    const int fd;
    const WaitHook hook;
    uint8_t ahead[capacity];
    size_t start = 0, end = 0;
};

}  // namespace os
