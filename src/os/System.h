// Facts about the running system, read with system calls only (no helper
// programs are started for them).
#pragma once

#include <chrono>
#include <string>

namespace os {

// Whether `path` names a directory (following links).
bool isDirectory(const char* path);

// Removes whatever is at `path` without following a link anywhere: the link
// itself, a file, a FIFO, or a directory with everything in it (nested at
// most `maxDepth` deep). 0 when nothing is there any more, else the errno of
// the step that failed (ELOOP: nested deeper; EAGAIN: refilled faster than
// it was emptied).
int removeNoFollow(const std::string& path, int maxDepth = 16);

// uname(2) fields, read once per process; empty when uname failed.
const std::string& systemName();     // "Linux"
const std::string& kernelRelease();  // "6.1.0-13-amd64"
const std::string& machine();        // "x86_64"

// "sysname release machine", as `uname -s -r -m` prints it.
std::string systemDescription();

struct KernelVersion {
    int major = -1;
    int minor = -1;
    int micro = -1;
};

// The leading "major.minor[.micro]" numbers of a release text; -1 for the
// ones that are missing (a text without "major.minor" gives all -1, a text
// without a micro number gives micro 0).
KernelVersion parseKernelVersion(const std::string& release);
// Of the running kernel.
KernelVersion kernelVersion();

// The monotonic clock as of the last timer tick: a few milliseconds behind
// steady_clock and on the same scale, and cheap where reading the exact
// time needs a system call or a device (a virtual machine's clock).
std::chrono::steady_clock::time_point coarseNow();

// Hands the pages the C allocator holds free, in every arena, back to the
// kernel: after a burst, whose blocks it would otherwise keep for good.
void releaseFreeHeap();

}  // namespace os
