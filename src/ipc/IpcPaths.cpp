/*
 * Fills the process-wide IpcPaths record with the request and response FIFO paths: the /tmp ones
 * by default, or the /data/data ones when the system looks like Android.
 */
#include "ipc/IpcPaths.h"

#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/System.h"

IpcPathsRecord IpcPaths;

void setupIpcPaths() {
    // Zeroing first leaves isAndroid and exitStatus at 0, so an early return still gives the /tmp
    // defaults.
    std::memset(&IpcPaths, 0, sizeof IpcPaths);
    std::snprintf(IpcPaths.requestPath, sizeof IpcPaths.requestPath, "%s", "/tmp/kxclient");
    std::snprintf(IpcPaths.responsePath, sizeof IpcPaths.responsePath, "%s", "/tmp/kxclient_response");

    struct utsname uts;
    if (uname(&uts) != 0) {
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults", errno,
                     std::strerror(errno));
        return;
    }
    std::string version = uts.version;
    // Upper-casing the kernel version makes the match case-insensitive.
    for (char& c : version) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Either an Android kernel version or an existing /data/data directory is enough to switch.
    if (version.find("ANDROID") == std::string::npos && !os::isDirectory("/data/data")) return;

    IpcPaths.isAndroid = 1;
    std::snprintf(IpcPaths.requestPath, sizeof IpcPaths.requestPath, "%s", "/data/data/kxclient_ipc");
    std::snprintf(IpcPaths.responsePath, sizeof IpcPaths.responsePath, "%s", "/data/data/kxclient_ipc_response");
}
