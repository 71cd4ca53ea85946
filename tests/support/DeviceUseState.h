// The device-use state the application holds, put together over the given
// settings for tests of the state classes, with a stub for the rest of what
// they ask of the application.
#pragma once

#include <utility>

#include "base/Settings.h"
#include "state/AutoUse.h"
#include "state/BindResults.h"
#include "state/DeviceUse.h"
#include "state/ServerTable.h"
#include "state/UseRecords.h"
#include "support/DeviceUseHostStub.h"
#include "support/UseLinkRecorder.h"

namespace kxtest {

struct DeviceUseState {
    // `clockMs` times the password attempts.
    explicit DeviceUseState(Settings& settings, BindResults::Clock clockMs = BindResults::wallClockMs)
        : autoUse(settings, table),
          bindResults(settings, host, table, autoUse, std::move(clockMs)),
          useRecords(&autoUse),
          deviceUse(settings, host, table, autoUse, bindResults, useRecords) {
        // The requests show on the bus as they did when they were events.
        link.echo = true;
        useRecords.setLink(&link);
    }
    DeviceUseState(const DeviceUseState&) = delete;
    DeviceUseState& operator=(const DeviceUseState&) = delete;

    DeviceUseHostStub host;
    ServerTable table;
    AutoUse autoUse;
    BindResults bindResults;
    UseRecords useRecords;
    UseLinkRecorder link;
    DeviceUse deviceUse;
};

}  // namespace kxtest
