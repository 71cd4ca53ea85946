// A small file rewritten whole, such as a settings file: read at once, told
// apart from an earlier version of itself, and replaced so that a reader or
// a crash finds either the old content or the new, never a mix or nothing.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace os {

// What tells one version of a file from another as stat sees it. Any
// write, rename over it or metadata change gives another stamp.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;

    bool sameVersion(const FileStamp& other) const;
};

// The stamp of `path`, following links; `exists` false when there is no
// file there (or it cannot be looked at).
FileStamp stampOf(const std::string& path);

// `path` as it is to be replaced: the file a symbolic link there names (when
// the link resolves), else `path` itself.
std::string replacementTarget(const std::string& path);

// Reads all of `path` into `bytes` with the stamp of what was read. A
// missing file reads as empty with `stamp.exists` false, and is no failure.
// False with `why` (the system's text) when it cannot be read.
bool readWholeFile(const std::string& path, std::string& bytes, FileStamp& stamp, std::string& why);

// Replaces the file at `path` (a regular file or none; see
// replacementTarget for a link) with `bytes`: writes a new file in the same
// directory, gives it `mode` and the old file's owner and group (where this
// process may), syncs it and renames it over `path`.
// On success `written` is the new file's stamp. On failure nothing at `path`
// has changed, the new file is gone, and `why` is the system's text of the
// step that failed.
bool replaceFile(const std::string& path, const std::string& bytes, mode_t mode, FileStamp& written, std::string& why);

// Why replaceFile could not succeed now: `path` is a directory, or its
// directory is missing, no directory, or not one this process may create
// files in (read-only file system included). Empty when nothing is known to
// stand in the way (a full disk still fails the write). Writes nothing.
std::string whyNotReplaceable(const std::string& path);

}  // namespace os
