/*
 * Wraps system calls for machine facts and small file tasks: a directory test, a removal that
 * walks directories through descriptors opened relative to their parent, uname fields with a
 * kernel version parsed from the release text, a coarse monotonic clock and a heap trim. The uname
 * fields and the parsed version are each computed once in function-local statics, so later calls
 * make no system call; kernelVersion parses kernelRelease, which reads the cached uname.
 */
#include "os/System.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace os {

bool isDirectory(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Each level is reached through its parent's open descriptor, and depthLeft falls by one per
// level: with maxDepth 2, directories a/b/c fail at c, reached with 0 left, with ELOOP. A name
// that is already gone counts as removed.
int removeAt(int dirFd, const char* name, int depthLeft) {
    struct stat info {};
    if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    // Links and other non-directories are unlinked themselves, never followed.
    if (!S_ISDIR(info.st_mode)) return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    if (depthLeft <= 0) return ELOOP;
    // Opened without following: a directory swapped for a link meanwhile
    // fails here instead of leading elsewhere.
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // On success the DIR owns fd and closedir closes it; on failure fd is still open here, and
    // errno is saved before close can change it.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int err = errno;
        close(fd);
        return err;
    }
    int err = 0;
    // Entries removed while the directory is read may make the reading skip
    // others: read it again until a pass finds nothing, a bounded number of
    // times (someone may be filling it as fast).
    bool empty = false;
    for (int pass = 0; pass < 8 && !empty && err == 0; ++pass) {
        rewinddir(dir);
        empty = true;
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            empty = false;
            // Children are removed relative to this directory's own descriptor.
            err = removeAt(fd, entry->d_name, depthLeft - 1);
            if (err != 0) break;
        }
    }
    closedir(dir);
    if (err != 0) return err;
    // Entries still found after the last pass leave the directory in place.
    if (!empty) return EAGAIN;
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

int removeNoFollow(const std::string& path, int maxDepth) { return removeAt(AT_FDCWD, path.c_str(), maxDepth); }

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
    // "6.1.0-13-amd64" yields 6, 1, 0.
    if (std::sscanf(release.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.micro) == 3) return v;
    // A failed first scan may already have filled major or minor, so they are cleared before the
    // second try.
    v = KernelVersion{};
    // "5.10" gives 5, 10, 0; text that does not start with a number gives all -1.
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
    // If the coarse clock cannot be read, the exact steady_clock time is returned instead.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

void releaseFreeHeap() { malloc_trim(0); }

}  // namespace os
