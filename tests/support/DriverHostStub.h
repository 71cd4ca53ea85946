// A driver's host with no application behind it: no servers (every message
// is dropped), no devices, an exit chain that never moves. Tests and
// benchmarks override what their case needs.
#pragma once

#include "driver/ClientDriver.h"
#include "events/DriverPayloads.h"

namespace kxtest {

class DriverHostStub : public DriverHost, public ShutdownChain {
public:
    bool sendToServer(uint16_t, MessageBuffer) override { return false; }
    bool serverVersion(uint16_t, uint8_t& major, uint8_t& minor, uint8_t& revision) override {
        major = 4;
        minor = revision = 0;
        return true;
    }
    wxString serverSerial(uint16_t) override { return "serial"; }
    bool traceDriverMessages() const override { return false; }
    void driverResponse(const wxString&) override {}
    bool describeBoundDevice(uint16_t, uint32_t, OsDeviceBoundEventPayload&) override { return false; }
    ShutdownChain& driverShutdownChain() override { return *this; }
    bool reachShutdownStage(ShutdownStage) override { return false; }
    ShutdownStage shutdownStage() const override { return ShutdownStage::Running; }
};

}  // namespace kxtest
