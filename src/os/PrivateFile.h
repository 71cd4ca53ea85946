// Small files that only their owner may read, such as key material: made
// without following links and never over an existing file, and trusted on
// reading only when they are still private and their owner's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

enum class PrivateFileResult { ok, missing, refused };

// Reads the whole file at `path` (at most `maxSize` bytes) into `bytes`.
// missing: there is no file. refused: a link, not a regular file, not owned
// by this user, readable or writable by others, too large, or unreadable;
// `why` says which.
PrivateFileResult readPrivateFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& bytes,
                                  std::string& why);

// Creates `path` with mode 0600 and writes `bytes`, refusing an existing file
// or link. A file that could not be written whole is removed again. False
// with `why` set (errno kept: EEXIST when something is in the way).
bool createPrivateFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why);

}  // namespace os
