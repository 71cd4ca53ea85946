#include "app/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "os/Fd.h"
#include "os/PrivateFile.h"

namespace debuglog {

namespace {

// Appends what `fd` holds from its current offset to its end; false with
// errno set when it cannot be read.
bool readRest(int fd, std::string& out) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        out.append(chunk, static_cast<size_t>(got));
    }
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
    os::Fd in(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) {
        const int err = errno;
        what = "cannot read " + logPath;
        return err;
    }
    const std::string end = endMark(marker);
    const auto deadline = std::chrono::steady_clock::now() + endWait;
    for (;;) {
        // Only what the log gained since the last look is read.
        const size_t before = log.size();
        if (!readRest(in.get(), log)) {
            const int err = errno;
            what = "cannot read " + logPath;
            return err;
        }
        const size_t from = before > end.size() ? before - end.size() : 0;
        if (log.find(end, from) != std::string::npos || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string lines = markedLines(log, marker);
    if (::unlink(outPath.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        what = "cannot remove the old " + outPath;
        return err;
    }
    std::string why;
    if (!os::createPrivateFile(outPath, std::vector<uint8_t>(lines.begin(), lines.end()), why)) {
        const int err = errno;
        what = "cannot write " + outPath + ": " + why;
        return err;
    }
    return 0;
}

}  // namespace debuglog
