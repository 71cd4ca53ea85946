#include "os/ReplacedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/Fd.h"

namespace os {

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileStamp stampFrom(const struct stat& st) {
    FileStamp s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    return s;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string systemText(int err) { return std::strerror(err); }

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool FileStamp::sameVersion(const FileStamp& other) const {
    if (exists != other.exists) return false;
    if (!exists) return true;
    return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

FileStamp stampOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileStamp();
    return stampFrom(st);
}

std::string replacementTarget(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

bool readWholeFile(const std::string& path, std::string& bytes, FileStamp& stamp, std::string& why) {
    bytes.clear();
    stamp = FileStamp();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return true;
        why = systemText(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        why = systemText(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = systemText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return false;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = systemText(errno);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // Stamped after the read: a write that raced it shows as a new version.
    if (::fstat(fd.get(), &st) != 0) {
        why = systemText(errno);
        return false;
    }
    stamp = stampFrom(st);
    return true;
}

bool replaceFile(const std::string& path, const std::string& bytes, mode_t mode, FileStamp& written, std::string& why) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = directoryOf(path) + "/." + name + ".XXXXXX";
    Fd fd(::mkostemp(&temporary[0], O_CLOEXEC));
    if (!fd.valid()) {
        why = systemText(errno);
        return false;
    }
    const auto fail = [&](int err) {
        ::unlink(temporary.c_str());
        why = systemText(err);
        return false;
    };
    const FileStamp old = stampOf(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    // Another owner's file stays theirs where this process may say so
    // (root); where it may not, the file becomes the writer's, as any
    // rewrite by this user would make it.
    if (old.exists && (old.owner != st.st_uid || old.group != st.st_gid)) {
        if (::fchown(fd.get(), old.owner, old.group) != 0 && errno != EPERM) return fail(errno);
    }
    if (::fchmod(fd.get(), mode & 07777) != 0) return fail(errno);
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
    // The new content is on disk before its name is: a crash from here on
    // leaves the old file or the new one, whole.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    // Stamped through the descriptor, after the rename (which may change
    // the status time): whatever replaced it since is a new version.
    if (::fstat(fd.get(), &st) != 0) st.st_ino = 0;
    written = stampFrom(st);
    return true;
}

std::string whyNotReplaceable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return systemText(EISDIR);
    const std::string dir = directoryOf(path);
    if (::stat(dir.c_str(), &st) != 0) return systemText(errno);
    if (!S_ISDIR(st.st_mode)) return systemText(ENOTDIR);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return systemText(errno);
    return std::string();
}

}  // namespace os
