// The read-ahead stream reader on a real socket pair: pieces come out whole
// and in order whatever the writes looked like, what arrived behind a piece
// waits in the buffer, and a large piece is read in place.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "os/Fd.h"
#include "os/StreamReader.h"
#include "support/OsTestKit.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
    Pair() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            reader.reset(ends[0]);
            writer.reset(ends[1]);
        }
    }
    os::Fd reader, writer;
};

Bytes counting(size_t length, uint8_t first) {
    Bytes bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

}  // namespace

// Three small pieces written at once: the first read takes them all, the
// others need no system call.
TEST(StreamReader, PiecesWrittenTogetherAreReadInOneReceive) {
    Pair pair;
    os::StreamReader reader(pair.reader.get());
    const Bytes stream = counting(48 * 3, 1);
    ASSERT_TRUE(ostest::writeAll(pair.writer.get(), stream.data(), stream.size()));
    Bytes piece(48);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(reader.read(piece.data(), piece.size()), 48) << i;
        EXPECT_EQ(piece, Bytes(stream.begin() + 48 * i, stream.begin() + 48 * (i + 1))) << i;
        EXPECT_EQ(reader.buffered(), 48 * (2 - i)) << i;
    }
}

// Pieces of many sizes around the buffer's size, written in one go from
// another thread while the reader takes them: every byte in order.
TEST(StreamReader, MixedPiecesComeOutWholeAndInOrder) {
    Pair pair;
    const size_t sizes[] = {48, 16384, 48, 48, 4095, 4096, 4097, 1, 70000, 48, 0, 12};
    Bytes stream;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const Bytes part = counting(sizes[i], static_cast<uint8_t>(i * 31));
        stream.insert(stream.end(), part.begin(), part.end());
    }
    std::thread writer([&] { EXPECT_TRUE(ostest::writeAll(pair.writer.get(), stream.data(), stream.size())); });
    os::StreamReader reader(pair.reader.get());
    size_t at = 0;
    for (const size_t size : sizes) {
        Bytes piece(size);
        ASSERT_EQ(reader.read(piece.data(), size), static_cast<ssize_t>(size)) << "piece of " << size;
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), stream.begin() + at)) << "piece of " << size;
        at += size;
    }
    writer.join();
    EXPECT_EQ(reader.buffered(), 0u);
}

// Skipping crosses the buffer and the stream alike; the piece after the
// skipped part is intact.
TEST(StreamReader, SkipLeavesTheStreamInStep) {
    Pair pair;
    const Bytes skipped = counting(10000, 7);
    const Bytes after = counting(48, 200);
    std::thread writer([&] {
        EXPECT_TRUE(ostest::writeAll(pair.writer.get(), skipped.data(), skipped.size()));
        EXPECT_TRUE(ostest::writeAll(pair.writer.get(), after.data(), after.size()));
    });
    os::StreamReader reader(pair.reader.get());
    Bytes head(100);
    ASSERT_EQ(reader.read(head.data(), head.size()), 100);
    EXPECT_TRUE(reader.skip(skipped.size() - head.size()));
    Bytes piece(48);
    ASSERT_EQ(reader.read(piece.data(), piece.size()), 48);
    EXPECT_EQ(piece, after);
    writer.join();
}

// The stream ends inside a piece: the count read so far, errno 0; a failed
// socket gives -1 with errno.
TEST(StreamReader, EndInsideAPieceAndFailureAreTold) {
    {
        Pair pair;
        const Bytes part = counting(30, 0);
        ASSERT_TRUE(ostest::writeAll(pair.writer.get(), part.data(), part.size()));
        pair.writer.reset();
        os::StreamReader reader(pair.reader.get());
        Bytes piece(48);
        EXPECT_EQ(reader.read(piece.data(), piece.size()), 30);
        EXPECT_EQ(errno, 0);
        EXPECT_FALSE(reader.skip(1));
    }
    {
        os::StreamReader reader(-1);
        uint8_t byte = 0;
        EXPECT_EQ(reader.read(&byte, 1), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

namespace {
std::atomic<bool> somethingHeld{true};
std::atomic<int> waitsAnnounced{0};
bool holding() { return somethingHeld.load(); }
void announceWait() { ++waitsAnnounced; }
}  // namespace

// While something is held, the hook runs before a receive that would wait,
// and only then: bytes that are there already are read without it. With
// nothing held it never runs.
TEST(StreamReader, HookRunsOnlyBeforeAWaitWhileSomethingIsHeld) {
    Pair pair;
    somethingHeld = true;
    waitsAnnounced = 0;
    os::StreamReader reader(pair.reader.get(), {&holding, &announceWait});
    const Bytes first = counting(48, 0);
    ASSERT_TRUE(ostest::writeAll(pair.writer.get(), first.data(), first.size()));
    Bytes piece(48);
    ASSERT_EQ(reader.read(piece.data(), piece.size()), 48);
    EXPECT_EQ(waitsAnnounced.load(), 0);
    // Nothing there now: the writer sends once the reader said it waits.
    const Bytes second = counting(48, 100);
    std::thread writer([&] {
        // Bounded: without the hook the test fails instead of hanging.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitsAnnounced.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        EXPECT_TRUE(ostest::writeAll(pair.writer.get(), second.data(), second.size()));
    });
    ASSERT_EQ(reader.read(piece.data(), piece.size()), 48);
    writer.join();
    EXPECT_EQ(piece, second);
    EXPECT_EQ(waitsAnnounced.load(), 1);

    // Nothing held: the reader waits without the hook.
    somethingHeld = false;
    const Bytes third = counting(48, 200);
    std::atomic<pid_t> readerThread{0};
    std::thread late([&] {
        EXPECT_TRUE(ostest::waitUntilAsleep(readerThread));
        EXPECT_TRUE(ostest::writeAll(pair.writer.get(), third.data(), third.size()));
    });
    readerThread = ostest::threadId();
    ASSERT_EQ(reader.read(piece.data(), piece.size()), 48);
    late.join();
    EXPECT_EQ(piece, third);
    EXPECT_EQ(waitsAnnounced.load(), 1);
    somethingHeld = true;

    // The stream ends while the reader waits: an orderly end, errno 0 (not
    // the would-block of the look before the wait).
    std::thread closer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitsAnnounced.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        pair.writer.reset();
    });
    EXPECT_EQ(reader.read(piece.data(), piece.size()), 0);
    EXPECT_EQ(errno, 0);
    closer.join();
    EXPECT_EQ(waitsAnnounced.load(), 2);
}
