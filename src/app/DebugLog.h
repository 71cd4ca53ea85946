// Debug mode's record: the system-log lines between the start and end
// markers of one run, copied into a file of their own.
#pragma once

#include <chrono>
#include <string>

namespace debuglog {

constexpr const char* systemLogPath = "/var/log/syslog";
constexpr const char* driverLogPath = "/tmp/korvaldimex_driver.log";

// The marker lines the driver writes carry these texts.
std::string startMark(const std::string& marker);
std::string endMark(const std::string& marker);

// The lines of `log` from a line holding the start mark up to and including
// the next line holding the end mark; a range without an end runs to the
// last line, and a later start mark opens a new range. Lines keep their
// terminators.
std::string markedLines(const std::string& log, const std::string& marker);

// Waits up to `endWait` for the end mark to reach `logPath` (the system
// logger writes it a little after it was sent), then writes the marked lines
// into a new `outPath`: any old entry is removed first, links are not
// followed, and the file is made exclusively with mode 0600. Returns 0, or
// the error number with `what` naming the step that failed.
int extract(const std::string& logPath, const std::string& outPath, const std::string& marker,
            std::chrono::milliseconds endWait, std::string& what);

}  // namespace debuglog
