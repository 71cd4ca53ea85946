// Process-wide paths of the local command FIFOs, the Android flag and the
// process exit status. Filled once at process entry, before any thread.
#pragma once

#include <cstdint>

struct IpcPathsRecord {
    int32_t isAndroid;
    char requestPath[64];
    char responsePath[64];
    int32_t exitStatus;
};

extern IpcPathsRecord IpcPaths;

void setupIpcPaths();
