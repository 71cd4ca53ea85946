// Serial port names that the client driver matched to used devices.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <vector>

#include "base/Configuration.h"
#include "base/Mutex.h"
#include "events/DriverPayloads.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "support/DeviceUseState.h"

namespace {

class OsDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionEvent e;
        e.connectionId = 1;
        e.state = 3;  // connected and logged in
        wxThreadEvent ev(wxEVT_THREAD, EVT_CONNECTION_STATE);
        ev.SetPayload(e);
        state.deviceUse.onConnectionState(ev);
    }

    void bound(uint16_t connectionId, uint32_t address, const char* name) {
        OsDeviceBoundEventPayload p;
        p.connectionId = connectionId;
        p.address = address;
        p.osDeviceName = name;
        wxThreadEvent ev(wxEVT_THREAD, EVT_OS_SERIAL_PORT_BOUND);
        ev.SetPayload(p);
        state.deviceUse.onOsDeviceBound(ev);
        EXPECT_TRUE(ev.GetSkipped());
    }

    wxString portNames(uint16_t connectionId, uint32_t address) {
        ServerTable::Lock lock(state.table);
        ConnectionState* entry = state.table.findConnection(connectionId);
        if (!entry) return "<no entry>";
        const auto it = entry->comPortNames.find(address);
        return it == entry->comPortNames.end() ? wxString("<none>") : it->second;
    }

    Configuration settings;  // never opened: every read gives its default
    kxtest::DeviceUseState state{settings};
};

}  // namespace

TEST_F(OsDevicesTest, SerialPortsOfADeviceAreJoined) {
    bound(1, 6, "/dev/ttyACM0");
    EXPECT_EQ(portNames(1, 6), "/dev/ttyACM0");
    bound(1, 6, "/dev/ttyACM1");
    EXPECT_EQ(portNames(1, 6), "/dev/ttyACM0,/dev/ttyACM1");
    EXPECT_EQ(portNames(1, 7), "<none>");
    // A connection the table does not know stores nothing.
    bound(2, 6, "/dev/ttyACM2");
    EXPECT_EQ(portNames(2, 6), "<no entry>");
}

TEST_F(OsDevicesTest, ANodeReportedAgainIsListedOnce) {
    // Each case reports serial nodes of device 6 in turn (the kernel makes a
    // node anew when the device is probed again) and gives the list LIST shows.
    const struct {
        std::vector<const char*> reports;
        const char* listed;
    } cases[] = {
        {{"/dev/ttyACM0", "/dev/ttyACM0", "/dev/ttyACM0"}, "/dev/ttyACM0"},
        {{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM0", "/dev/ttyACM1"}, "/dev/ttyACM0,/dev/ttyACM1"},
        {{"/dev/ttyACM1", "/dev/ttyACM10", "/dev/ttyACM1"}, "/dev/ttyACM1,/dev/ttyACM10"},
        {{"/dev/ttyACM10", "/dev/ttyACM1"}, "/dev/ttyACM10,/dev/ttyACM1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        {
            ServerTable::Lock lock(state.table);
            state.table.findConnection(1)->comPortNames.clear();
        }
        for (const char* name : c.reports) bound(1, 6, name);
        EXPECT_EQ(portNames(1, 6), c.listed);
    }
}
