#include "os/System.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <ctime>

namespace os {

bool isDirectory(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

struct Uname {
    std::string sysname, release, machine;
};

// Initialised once, thread-safely, on first use.
const Uname& uname() {
    static const Uname names = [] {
        Uname result;
        utsname u{};
        if (::uname(&u) == 0) {
            result.sysname = u.sysname;
            result.release = u.release;
            result.machine = u.machine;
        }
        return result;
    }();
    return names;
}

}  // namespace

const std::string& systemName() { return uname().sysname; }
const std::string& kernelRelease() { return uname().release; }
const std::string& machine() { return uname().machine; }

std::string systemDescription() { return systemName() + " " + kernelRelease() + " " + machine(); }

KernelVersion parseKernelVersion(const std::string& release) {
    KernelVersion v;
    if (std::sscanf(release.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.micro) == 3) return v;
    v = KernelVersion{};
    if (std::sscanf(release.c_str(), "%d.%d", &v.major, &v.minor) == 2) {
        v.micro = 0;
        return v;
    }
    return KernelVersion{};
}

KernelVersion kernelVersion() {
    static const KernelVersion version = parseKernelVersion(kernelRelease());
    return version;
}

std::chrono::steady_clock::time_point coarseNow() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace os
