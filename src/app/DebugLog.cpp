#include "app/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "os/Fd.h"
#include "os/Waker.h"

namespace debuglog {

namespace {

// Writes everything, repeating short and interrupted writes; false with
// errno set.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the marked ranges of a log read front to back, chunk by chunk. Only
// the bytes of the output waiting to be written and the last few bytes of the
// current line (for a mark cut between two reads) are held; when a line turns
// out to open a range, its part from earlier reads is read again from the
// file, so a long line costs no memory either.
class RangeCopier {
public:
    RangeCopier(int logFd, int outFd, const std::string& marker, ReadStats& stats)
        : logFd(logFd), outFd(outFd), start(startMark(marker)), end(endMark(marker)), stats(stats) {}

    // The next bytes of the log, which begin at `offset`. False with errno
    // set when the output or the log failed.
    bool feed(const char* data, size_t length, off_t offset) {
        size_t pos = 0;
        while (pos < length) {
            const char* newline = static_cast<const char*>(std::memchr(data + pos, '\n', length - pos));
            const size_t stop = newline ? static_cast<size_t>(newline - data) + 1 : length;
            const char* segment = data + pos;
            const size_t segmentLength = stop - pos;
            if (inside) {
                if (!emit(segment, segmentLength)) return false;
            }
            // The line that opened a range never also closes it.
            if (!lineHasMark && !(inside && lineOpened)) {
                lineHasMark = lookFor(inside ? end : start, segment, segmentLength);
                if (lineHasMark && !inside) {
                    // This line opens a range: its start, from earlier reads,
                    // then what this read holds of it.
                    if (!copyFromLog(lineStart, offset + static_cast<off_t>(pos))) return false;
                    if (!emit(segment, segmentLength)) return false;
                    inside = true;
                    lineOpened = true;
                    lineHasMark = false;
                }
            }
            if (newline) {
                if (inside && !lineOpened && lineHasMark) {
                    inside = false;
                    closedRange = true;
                }
                lineOpened = false;
                lineHasMark = false;
                tail.clear();
                lineStart = offset + static_cast<off_t>(stop);
            }
            pos = stop;
        }
        return true;
    }

    bool flush() {
        const bool ok = writeAll(outFd, pending.data(), pending.size());
        pending.clear();
        return ok;
    }

    // A range has been closed by its end mark (the end has reached the log).
    bool sawEnd() const { return closedRange; }

private:
    // Whether `mark` is in the current line, counting the part of it that
    // earlier reads brought; keeps the last bytes for the next read.
    bool lookFor(const std::string& mark, const char* segment, size_t length) {
        if (memmem(segment, length, mark.data(), mark.size())) return true;
        const size_t keep = mark.size() - 1;
        if (!tail.empty()) {
            std::string across = tail;
            across.append(segment, std::min(length, keep));
            if (across.find(mark) != std::string::npos) return true;
        }
        if (length >= keep) {
            tail.assign(segment + length - keep, keep);
        } else {
            tail.append(segment, length);
            if (tail.size() > keep) tail.erase(0, tail.size() - keep);
        }
        note();
        return false;
    }

    bool emit(const char* data, size_t length) {
        // Large pieces go straight out; small ones are gathered.
        if (pending.size() + length > readChunk) {
            if (!flush()) return false;
            if (length >= readChunk) return writeAll(outFd, data, length);
        }
        pending.append(data, length);
        note();
        return true;
    }

    bool copyFromLog(off_t from, off_t to) {
        std::vector<char> buffer(std::min<size_t>(readChunk, static_cast<size_t>(to - from)));
        while (from < to) {
            const size_t want = std::min(buffer.size(), static_cast<size_t>(to - from));
            const ssize_t got = ::pread(logFd, buffer.data(), want, from);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;  // the log shrank under us
                return false;
            }
            if (!emit(buffer.data(), static_cast<size_t>(got))) return false;
            from += got;
        }
        return true;
    }

    void note() { stats.largestHeld = std::max(stats.largestHeld, pending.size() + tail.size()); }

    const int logFd;
    const int outFd;
    const std::string start;
    const std::string end;
    ReadStats& stats;
    std::string pending;       // output not yet written, at most readChunk
    std::string tail;          // the current line's last bytes, shorter than a mark
    off_t lineStart = 0;       // where the current line begins in the log
    bool inside = false;       // in a range
    bool lineOpened = false;   // the current line opened the range
    bool lineHasMark = false;  // the current line holds the mark looked for
    bool closedRange = false;
};

bool stopped(const os::Waker* stop) { return stop && stop->signalled(); }

}  // namespace

std::string startMark(const std::string& marker) { return marker + ", 1"; }
std::string endMark(const std::string& marker) { return marker + ", 0"; }

int extract(const std::string& logPath, const std::string& outPath, const std::string& marker,
            std::chrono::milliseconds endWait, std::string& what, const os::Waker* stop, ReadStats* stats) {
    ReadStats ownStats;
    ReadStats& counted = stats ? *stats : ownStats;
    ::sync();
    os::Fd in(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) {
        const int err = errno;
        what = "cannot read " + logPath;
        return err;
    }
    if (::unlink(outPath.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        what = "cannot remove the old " + outPath;
        return err;
    }
    os::Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out.valid()) {
        const int err = errno;
        what = "cannot write " + outPath;
        return err;
    }
    RangeCopier copier(in.get(), out.get(), marker, counted);
    std::vector<char> chunk(readChunk);
    off_t offset = 0;
    const auto deadline = std::chrono::steady_clock::now() + endWait;
    for (;;) {
        if (stopped(stop)) return ECANCELED;
        const ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int err = errno;
            what = "cannot read " + logPath;
            return err;
        }
        if (got > 0) {
            ++counted.reads;
            counted.largestRead = std::max(counted.largestRead, static_cast<size_t>(got));
            if (!copier.feed(chunk.data(), static_cast<size_t>(got), offset)) {
                const int err = errno;
                what = "cannot write " + outPath;
                return err;
            }
            offset += got;
            continue;
        }
        // At the end for now: the end mark may still be on its way.
        if (copier.sawEnd() || std::chrono::steady_clock::now() >= deadline) break;
        if (stop) {
            if (os::sleepFor(stop, std::chrono::milliseconds(50)) == os::WaitResult::Woken) return ECANCELED;
        } else {
            ::usleep(50 * 1000);
        }
    }
    if (!copier.flush()) {
        const int err = errno;
        what = "cannot write " + outPath;
        return err;
    }
    return 0;
}

}  // namespace debuglog
