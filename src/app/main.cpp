#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <ctime>

#include "app/ConsoleApplication.h"
#include "app/LogTargets.h"
#include "ipc/IpcPaths.h"

namespace {
wxAppInitializer applicationHook(createApplication);
}

int main(int argc, char** argv) {
    wxSetAssertHandler(onAssertFailure);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    setupIpcPaths();
    mainRan = true;
    wxEntry(argc, argv);
    return IpcPaths.exitStatus;
}
