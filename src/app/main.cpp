#include <wx/app.h>
#include <wx/init.h>

#include "app/ConsoleApplication.h"
#include "app/LogTargets.h"
#include "ipc/IpcPaths.h"

namespace {
wxAppInitializer applicationHook(createApplication);
}

int main(int argc, char** argv) {
    wxSetAssertHandler(onAssertFailure);
    setupIpcPaths();
    mainRan = true;
    wxEntry(argc, argv);
    return IpcPaths.exitStatus;
}
