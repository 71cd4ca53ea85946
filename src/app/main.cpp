#include <malloc.h>
#include <wx/app.h>
#include <wx/init.h>

#include "app/ConsoleApplication.h"
#include "app/LogTargets.h"
#include "ipc/IpcPaths.h"

namespace {
wxAppInitializer applicationHook(createApplication);
}

int main(int argc, char** argv) {
    // Every USB transfer allocates and frees a buffer of up to a few hundred
    // KiB: keep such blocks in the heap for the next transfer instead of
    // giving them back to the system (and faulting them in again) each time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    wxSetAssertHandler(onAssertFailure);
    setupIpcPaths();
    mainRan = true;
    wxEntry(argc, argv);
    return IpcPaths.exitStatus;
}
