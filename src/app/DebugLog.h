// Debug mode's record: the system-log lines between the start and end
// markers of one run, copied into a file of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace os {
class Waker;
}

namespace debuglog {

constexpr const char* systemLogPath = "/var/log/syslog";
constexpr const char* driverLogPath = "/tmp/korvaldimex_driver.log";

// The marker lines the driver writes carry these texts.
std::string startMark(const std::string& marker);
std::string endMark(const std::string& marker);

// The system log may be of any size: it is read as a stream, a chunk of this
// size at a time, and what is copied out is written as it is found.
constexpr size_t readChunk = 64 * 1024;

// What one extraction read and held, for the tests.
struct ReadStats {
    size_t reads = 0;        // reads that returned bytes
    size_t largestRead = 0;  // the most bytes one read returned
    size_t largestHeld = 0;  // the most bytes held for the output and for marks cut between reads
};

// Waits up to `endWait` for the end mark to reach `logPath` (the system
// logger writes it a little after it was sent), then writes the marked lines
// into a new `outPath`: any old entry is removed first, links are not
// followed, and the file is made exclusively with mode 0600. The lines are
// those from a line holding the start mark up to and including the next line
// holding the end mark; a range without an end runs to the last line, and a
// later start mark opens a new range. Lines keep their terminators. A
// signalled `stop` ends the extraction early (ECANCELED). Returns 0, or the
// error number with `what` naming the step that failed.
int extract(const std::string& logPath, const std::string& outPath, const std::string& marker,
            std::chrono::milliseconds endWait, std::string& what, const os::Waker* stop = nullptr,
            ReadStats* stats = nullptr);

}  // namespace debuglog
