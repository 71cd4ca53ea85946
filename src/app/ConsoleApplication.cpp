#include "app/ConsoleApplication.h"

#include <signal.h>
#include <syslog.h>

#include "base/EventBus.h"
#include "app/payloads/Payloads.h"

bool mainRan = false;

namespace {

// Called by the framework from the main loop, not from the signal itself.
void onSigterm(int) {
    syslog(LOG_INFO, "%s", "Caught SIGTERM, shutting down client");
    AppExitRequestPayload request;
    request.confirm = false;
    bus::post(EVT_APP_EXIT_REQUEST, request);
}

bool runFrameworkOnInit(LocalApplication& self) {
    return static_cast<ConsoleApplication&>(self).wxAppConsole::OnInit();
}

}  // namespace

bool ConsoleApplication::OnInit() { return OnInitImpl(runFrameworkOnInit); }

wxAppConsole* createApplication() {
    if (!mainRan) return nullptr;
    auto* app = new ConsoleApplication;
    signal(SIGPIPE, SIG_IGN);
    app->SetSignalHandler(SIGTERM, onSigterm);
    return app;
}
