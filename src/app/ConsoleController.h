#pragma once

#include "app/Controller.h"
#include "events/Subscription.h"

// Writes every user message as a message-level log record and owns the
// kernel device monitor thread for its whole life.
class ConsoleController : public Controller {
public:
    explicit ConsoleController(wxEvtHandler* app);
    ~ConsoleController() override;

    void start() override {}
    void stop() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    bus::Subscription subscription;
};
