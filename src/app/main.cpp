#include <malloc.h>
#include <wx/app.h>
#include <wx/init.h>

#include <clocale>

#include "app/CommandLine.h"
#include "app/ConsoleApplication.h"
#include "app/LogTargets.h"
#include "ipc/IpcPaths.h"

namespace {
wxAppInitializer applicationHook(createApplication);
}

int main(int argc, char** argv) {
    // A busy device's message buffers come and go in bursts of up to a few
    // megabytes. Keep that memory for the next burst: without these limits
    // the allocator hands it back to the kernel after each burst and every
    // page faults in again on the next.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // Each reader thread would otherwise get an arena of its own, and what a
    // burst leaves in one is reused by no other thread: a few shared arenas
    // keep that memory where the next burst and the trim after it find it.
    mallopt(M_ARENA_MAX, 4);
    // The character encoding of the environment, for texts in the local
    // encoding and hook commands; number and time formats stay "C".
    std::setlocale(LC_CTYPE, "");
    wxSetAssertHandler(onAssertFailure);
    setupIpcPaths();
    mainRan = true;
    CommandLine::keepTypedArguments(argc, argv);
    wxEntry(argc, argv);
    return IpcPaths.exitStatus;
}
