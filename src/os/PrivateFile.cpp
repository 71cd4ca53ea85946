#include "os/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/Fd.h"

namespace os {

PrivateFileResult readPrivateFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& bytes,
                                  std::string& why) {
    bytes.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return PrivateFileResult::missing;
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return PrivateFileResult::refused;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return PrivateFileResult::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return PrivateFileResult::refused;
    }
    if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user";
        return PrivateFileResult::refused;
    }
    if ((st.st_mode & 077) != 0) {
        why = "others may access it";
        return PrivateFileResult::refused;
    }
    if (static_cast<unsigned long long>(st.st_size) > maxSize) {
        why = "it is too large";
        return PrivateFileResult::refused;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            why = r < 0 ? std::strerror(errno) : "it became shorter while read";
            bytes.clear();
            return PrivateFileResult::refused;
        }
        done += static_cast<size_t>(r);
    }
    return PrivateFileResult::ok;
}

bool createPrivateFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) {
        const int error = errno;
        why = std::strerror(error);
        errno = error;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    if (done == bytes.size() && ::fsync(fd.get()) == 0) return true;
    const int error = errno != 0 ? errno : EIO;
    why = std::strerror(error);
    ::unlink(path.c_str());  // the name is ours: O_EXCL made it
    errno = error;
    return false;
}

}  // namespace os
