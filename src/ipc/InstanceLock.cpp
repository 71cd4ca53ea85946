#include "ipc/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/System.h"

namespace {

wxString entryKind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISREG(mode)) return "a file";
    return "a device node";
}

}  // namespace

bool clearIpcPath(const std::string& path, wxString& removed, wxString& problem) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    const wxString what =
        wxString::Format("%s of user %lu", entryKind(st.st_mode), static_cast<unsigned long>(st.st_uid));
    if (const int err = os::removeNoFollow(path)) {
        problem = wxString::Format("IPC Server refuses %s: %s is there and cannot be removed, error %lu (%s)", path,
                                   what, static_cast<unsigned long>(err), wxString(std::strerror(err)));
        return false;
    }
    removed = wxString::Format("IPC Server removed %s that was at %s", what, path);
    return true;
}

bool prepareIpcDirectory(const std::string& dir, wxString& problem, std::vector<wxString>* removed) {
    // Whoever controls this directory controls which socket the client and
    // its callers use, and which lock decides who runs: it must be ours,
    // real and closed to others. What someone else put in its place goes.
    // A few rounds: a planter may be quick to put it back.
    for (int round = 0; round < 4; ++round) {
        if (mkdir(dir.c_str(), 0755) == 0) {
            chmod(dir.c_str(), 0755);  // whatever the file-creation mask
        } else if (errno != EEXIST) {
            problem = wxString::Format("IPC Server cannot create %s, error %lu (%s)", dir,
                                       static_cast<unsigned long>(errno), wxString(std::strerror(errno)));
            return false;
        }
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            problem = wxString::Format("IPC Server cannot check %s, error %lu (%s)", dir,
                                       static_cast<unsigned long>(errno), wxString(std::strerror(errno)));
            return false;
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
        wxString note;
        if (!clearIpcPath(dir, note, problem)) return false;
        if (removed) removed->push_back(note);
    }
    problem = wxString::Format(
        "IPC Server refuses %s: it must be a directory owned by this user and not writable by others", dir);
    return false;
}

InstanceLock::InstanceLock(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/instance.lock") {}

InstanceLock::Result InstanceLock::acquire() {
    if (fd_ >= 0) return Result::Acquired;
    problem_.clear();
    // A holder that stops removes the file while it still holds it, so the
    // file we locked may be gone or replaced by then: only a lock on the file
    // that is still at the path counts. Each retry means such a hand-over
    // happened; a few suffice.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!prepareIpcDirectory(dir_, problem_, &removed_)) return Result::Unavailable;
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // the directory went away meanwhile
            problem_ = wxString::Format("Cannot open the instance lock %s, error %lu (%s)", path_,
                                        static_cast<unsigned long>(errno), wxString(std::strerror(errno)));
            return Result::Unavailable;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            problem_ = wxString::Format("Refusing the instance lock %s: not a file of this user's", path_);
            return Result::Unavailable;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            if (err == EINTR) continue;
            if (err == EWOULDBLOCK) return Result::HeldByOther;
            problem_ = wxString::Format("Cannot lock %s, error %lu (%s)", path_, static_cast<unsigned long>(err),
                                        wxString(std::strerror(err)));
            return Result::Unavailable;
        }
        struct stat atPath;
        if (lstat(path_.c_str(), &atPath) == 0 && atPath.st_dev == st.st_dev && atPath.st_ino == st.st_ino) {
            fd_ = fd;
            return Result::Acquired;
        }
        close(fd);
    }
    problem_ = wxString::Format("The instance lock %s keeps changing hands", path_);
    return Result::HeldByOther;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    struct stat mine, atPath;
    if (fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &atPath) == 0 && mine.st_dev == atPath.st_dev &&
        mine.st_ino == atPath.st_ino)
        unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    rmdir(dir_.c_str());  // only when nothing else is in it
}
