#pragma once

#include <wx/app.h>

#include "app/LocalApplication.h"

// The process's application object: the framework's console application, on
// which every event is queued, joined with the system's own logic.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication() : LocalApplication(this) {}

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override { commandLine().OnInitCmdLineImpl(parser); }
    bool OnCmdLineParsed(wxCmdLineParser& parser) override { return commandLine().OnCmdLineParsedImpl(parser); }
    // An unknown option or one without its value: the framework says which
    // and prints the usage; the start has failed.
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    void ProcessPendingEvents() override;
    int FilterEvent(wxEvent& event) override;
    // Runs each handler of an event a peer's work made as work for that peer.
    void CallEventHandler(wxEvtHandler* handler, wxEventFunctor& functor, wxEvent& event) const override;
};

// The framework's application-creation hook.
wxAppConsole* createApplication();

// Set by main once the process is prepared.
extern bool mainRan;
