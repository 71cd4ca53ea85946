// The driver's own tables and routing, without a kernel: local addresses,
// the local answer to FUNCTION_SUSPEND and the detach orders of a closed
// connection.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "driver/LinuxClientDriver.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "support/DriverHostStub.h"
#include "support/WxTestApp.h"

namespace {

using NoHost = kxtest::DriverHostStub;

// The platform-neutral part alone; its queue is read by the test.
class TableDriver : public ClientDriver {
public:
    explicit TableDriver(DriverHost& host) : ClientDriver(host, nullptr) {}
    bool start() override { return true; }
    void stop() override {}
    void setDebugLevel(wxThreadEvent&) override {}
};

struct Fixture : ::testing::Test {
    NoHost host;
    TableDriver driver{host};
};

using ClientDriverTables = Fixture;

TEST_F(ClientDriverTables, LocalAddressesAreStableLowestFirstAndBounded) {
    EXPECT_EQ(driver.compressAddress(10, 1), 4);
    EXPECT_EQ(driver.compressAddress(11, 1), 5);
    EXPECT_EQ(driver.compressAddress(10, 1), 4);  // the same pair keeps its address
    EXPECT_EQ(driver.compressAddress(10, 2), 6);  // the same address on another server is another device

    // Fill every slot up to 254.
    for (uint32_t remote = 100; remote < 100 + 248; ++remote) ASSERT_NE(driver.compressAddress(remote, 3), 0);
    EXPECT_EQ(driver.compressAddress(100 + 247, 3), 254);
    {
        testapp::LogCapture log;
        EXPECT_EQ(driver.compressAddress(999, 3), 0);
        EXPECT_TRUE(log.contains("Internal error, out of addresses!"));
    }
    EXPECT_EQ(driver.compressAddress(11, 1), 5);  // known pairs still resolve

    // A closed connection's slots are given out again, lowest first.
    driver.forgetConnectionAddresses(3);
    EXPECT_EQ(driver.compressAddress(999, 3), 7);
    EXPECT_EQ(driver.compressAddress(10, 1), 4);
}

MessageBuffer controlRequest(const uint8_t (&setup)[8]) {
    MessageBuffer m = allocMessage(MSG_CONTROL_TRANSFER, 16, 42);
    uint8_t* p = m.get();
    wire::putLe32(p + wire::requestIdOffset, 0x01020304);
    wire::putLe32(p + wire::callbackContextOffset, 0x0a0b0c0d);
    std::memcpy(p + 41, setup, 8);
    return m;
}

TEST_F(ClientDriverTables, InterfaceFunctionSuspendIsAnsweredLocally) {
    const uint8_t suspend[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    driver.handleDriverRxMsg(controlRequest(suspend), 7);
    DriverTxItem reply = driver.driverTxBlockingTake();
    ASSERT_TRUE(reply.message);
    const uint8_t* r = reply.message.get();
    EXPECT_EQ(reply.connectionId, 7);
    EXPECT_EQ(msgType(r), MSG_CONTROL_TRANSFER_ACK);
    EXPECT_EQ(msgRequestId(r), 0x01020304u);
    EXPECT_EQ(msgCallbackContext(r), 0x0a0b0c0du);
    EXPECT_EQ(msgAddress(r), 42u);
    EXPECT_EQ(msgPayloadLength(r), 16u);
    EXPECT_EQ(std::memcmp(r + 33, suspend, 8), 0);
    EXPECT_EQ(wire::le32(r + 41), 0u);  // status
    EXPECT_EQ(wire::le32(r + 45), 0u);  // data length

    // Other requests go to the server (here: none, so they are dropped) and
    // nothing is answered locally.
    const uint8_t noOption[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint8_t toDevice[8] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    driver.handleDriverRxMsg(controlRequest(noOption), 7);
    driver.handleDriverRxMsg(controlRequest(toDevice), 7);
    driver.driverTxPush(nullptr, 0);
    EXPECT_FALSE(driver.driverTxBlockingTake().message);
}

TEST_F(ClientDriverTables, UnroutableTypeIsLoggedAndDropped) {
    testapp::LogCapture log;
    driver.handleDriverRxMsg(allocMessage(MSG_LOGIN, 0), 1);
    EXPECT_TRUE(log.contains("ClientDriver no handler function for msg 0"));
}

// The transmit thread detaches every device of the connection on one order
// (its own records are the only table of attached devices).
TEST_F(ClientDriverTables, ClosedConnectionQueuesOneDetachOrder) {
    for (int32_t state : {int32_t(1), CONNECTION_STATE_CLOSED}) {
        ConnectionEvent record;
        record.connectionId = 3;
        record.state = state;
        wxThreadEvent event(wxEVT_THREAD, EVT_CONNECTION_STATE);
        event.SetPayload(record);
        driver.handleConnectionEvent(event);
        EXPECT_TRUE(event.GetSkipped());  // every receiver sees the state
    }
    driver.driverTxPush(nullptr, 0);

    DriverTxItem item = driver.driverTxBlockingTake();
    ASSERT_TRUE(item.order);
    EXPECT_EQ(*item.order, DriverOrder::connectionClosed);
    EXPECT_EQ(item.connectionId, 3u);
    const DriverTxItem end = driver.driverTxBlockingTake();
    EXPECT_FALSE(end.message || end.order);
}

}  // namespace
