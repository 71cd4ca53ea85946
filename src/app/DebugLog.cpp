#include "app/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/Fd.h"

namespace debuglog {

namespace {

// Reads a whole file; false with errno set when it cannot be read.
bool readAll(const std::string& path, std::string& out) {
    out.clear();
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        out.append(chunk, static_cast<size_t>(got));
    }
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

std::string startMark(const std::string& marker) { return marker + ", 1"; }
std::string endMark(const std::string& marker) { return marker + ", 0"; }

std::string markedLines(const std::string& log, const std::string& marker) {
    const std::string start = startMark(marker);
    const std::string end = endMark(marker);
    std::string out;
    bool inside = false;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t stop = log.find('\n', begin);
        stop = stop == std::string::npos ? log.size() : stop + 1;
        const std::string line = log.substr(begin, stop - begin);
        if (inside) {
            out += line;
            // The line that opened a range never also closes it.
            if (line.find(end) != std::string::npos) inside = false;
        } else if (line.find(start) != std::string::npos) {
            out += line;
            inside = true;
        }
        begin = stop;
    }
    return out;
}

int extract(const std::string& logPath, const std::string& outPath, const std::string& marker,
            std::chrono::milliseconds endWait, std::string& what) {
    ::sync();
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + endWait;
    for (;;) {
        if (!readAll(logPath, log)) {
            const int err = errno;
            what = "cannot read " + logPath;
            return err;
        }
        if (log.find(endMark(marker)) != std::string::npos || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string lines = markedLines(log, marker);
    if (::unlink(outPath.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        what = "cannot remove the old " + outPath;
        return err;
    }
    os::Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out.valid()) {
        const int err = errno;
        what = "cannot create " + outPath;
        return err;
    }
    if (!writeAll(out.get(), lines)) {
        const int err = errno;
        what = "cannot write " + outPath;
        return err;
    }
    return 0;
}

}  // namespace debuglog
