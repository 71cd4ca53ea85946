#include "app/ConsoleApplication.h"

#include <wx/log.h>

#include <signal.h>
#include <syslog.h>

#include "base/PeerLog.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "ipc/IpcPaths.h"

bool mainRan = false;

namespace {

// Called by the framework from the main loop, not from the signal itself.
void onSigterm(int) {
    syslog(LOG_INFO, "%s", "Caught SIGTERM, shutting down client");
    // Ahead of the local requests already queued: they would run first.
    if (auto* self = dynamic_cast<ConsoleApplication*>(wxTheApp)) self->closeLocalRequests();
    AppExitRequestPayload request;
    request.confirm = false;
    bus::post(EVT_APP_EXIT_REQUEST, request);
}

bool runFrameworkOnInit(LocalApplication& self) {
    return static_cast<ConsoleApplication&>(self).wxAppConsole::OnInit();
}

}  // namespace

bool ConsoleApplication::OnInit() { return OnInitImpl(runFrameworkOnInit); }

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser) {
    IpcPaths.exitStatus = 1;
    return wxAppConsole::OnCmdLineError(parser);
}

void ConsoleApplication::ProcessPendingEvents() {
    wxAppConsole::ProcessPendingEvents();
    // Records logged on worker threads wait in the framework's buffer until
    // the loop is idle. When a worker's wake-up coincides with queued events,
    // the loop handles those and goes back to sleep without passing through
    // idle, and the records would wait for the next event; write them now.
    wxLog::FlushActive();
}

int ConsoleApplication::FilterEvent(wxEvent& event) {
    // The framework takes in caught signals only when the loop waits for
    // input, which it never does while queued events keep coming (servers
    // flooding): without a look before each event, a SIGTERM would wait
    // for the flood to end.
    CheckSignal();
    return wxAppConsole::FilterEvent(event);
}

void ConsoleApplication::CallEventHandler(wxEvtHandler* handler, wxEventFunctor& functor, wxEvent& event) const {
    // What a handler logs about a server's message or connection counts
    // against that server, as its connection's own records do.
    const peerlog::Scope scope(bus::logSourceOf(event));
    wxAppConsole::CallEventHandler(handler, functor, event);
}

wxAppConsole* createApplication() {
    if (!mainRan) return nullptr;
    auto* app = new ConsoleApplication;
    signal(SIGPIPE, SIG_IGN);
    app->SetSignalHandler(SIGTERM, onSigterm);
    return app;
}
