// The application as the local command interface sees it: configuration and
// connection facts, the server and device table with its reports, the event
// bus, and the few run flags that commands read or set. LocalApplication is
// one; the interface lets the commands live below the application object.
#pragma once

#include <wx/event.h>

#include "base/Application.h"
#include "state/DeviceUse.h"

class CommandHost : public Application, public DeviceUse {
public:
    CommandHost() : DeviceUse(static_cast<Application&>(*this)) {}
    ~CommandHost() override;

    // Where requests and their events are queued.
    virtual wxEvtHandler* eventTarget() const = 0;

    bool autoFind = true;             // the default of "/General/AutoFind"
    bool deleteConfigOnExit = false;  // set by a command, acted on at exit
    bool daemon = false;              // running as a service
};
