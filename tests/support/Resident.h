// How much memory a process holds, for tests that bound what peers make the
// client keep. Under a sanitizer the figures say more about its shadow
// memory and quarantine than about the client, so they read as unknown
// there and the bounds are checked by the plain build.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kxtest {

// What the process holds now (VmRSS), in bytes; 0 when unknown.
size_t residentBytes(pid_t pid = 0);

// The most the process held at any time (VmHWM), in bytes; 0 when unknown.
size_t peakResidentBytes(pid_t pid = 0);

}  // namespace kxtest
