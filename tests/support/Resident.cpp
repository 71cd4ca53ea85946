/*
 * Reads one kB-valued field of /proc/<pid>/status, or of the calling process when pid is 0, and
 * converts it to bytes; sanitized builds report 0.
 */
#include "support/Resident.h"

#include <fstream>
#include <string>

namespace kxtest {

namespace {

size_t statusField(pid_t pid, const std::string& field) {
#if KX_TEST_SANITIZED
    (void)pid;
    (void)field;
    return 0;
#else
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return static_cast<size_t>(std::stoull(line.substr(field.size()))) * 1024;
    return 0;
#endif
}

}  // namespace

size_t residentBytes(pid_t pid) { return statusField(pid, "VmRSS:"); }

size_t peakResidentBytes(pid_t pid) { return statusField(pid, "VmHWM:"); }

}  // namespace kxtest
