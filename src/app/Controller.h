// The application's user interface. The console client has only the console
// controller, which turns user messages into log records.
#pragma once

#include <wx/event.h>

class Controller : public wxEvtHandler {
public:
    ~Controller() override = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};
