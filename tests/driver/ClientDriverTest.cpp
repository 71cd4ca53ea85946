// The driver's own tables and routing, without a kernel: local addresses,
// the local answer to FUNCTION_SUSPEND, the detach orders of a closed
// connection, the free-port search and the attach line.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "events/LinkPayloads.h"
#include "events/EventIds.h"
#include "driver/LinuxClientDriver.h"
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
    using ClientDriver::recordBoundDevice;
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

TEST_F(ClientDriverTables, ClosedConnectionDetachesItsDevicesThenForgetsItsAddresses) {
    driver.recordBoundDevice(3, 20, 0);
    driver.recordBoundDevice(3, 21, 1);
    driver.recordBoundDevice(4, 20, 2);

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

    std::vector<uint32_t> detached;
    DriverTxItem item = driver.driverTxBlockingTake();
    while (item.message && msgType(item.message.get()) == MSG_UNBIND_ACK) {
        EXPECT_EQ(item.connectionId, 3);
        EXPECT_EQ(msgPayloadLength(item.message.get()), 0u);
        detached.push_back(msgAddress(item.message.get()));
        item = driver.driverTxBlockingTake();
    }
    std::sort(detached.begin(), detached.end());
    EXPECT_EQ(detached, (std::vector<uint32_t>{20, 21}));
    ASSERT_TRUE(item.message);
    EXPECT_EQ(msgType(item.message.get()), MSG_DRIVER_38);
    EXPECT_EQ(msgAddress(item.message.get()), 3u);
    EXPECT_FALSE(driver.driverTxBlockingTake().message);
    EXPECT_EQ(driver.attachedDeviceCount(), 1u);  // connection 4's device stays
}

// ---- the controller's status files ----

const char* const newStatusHeader = "hub port sta spd dev      sockfd local_busid\n";

std::string newLine(const char* hub, int port, int status) {
    char line[80];
    std::snprintf(line, sizeof line, "%s  %04d %03d 000 00000000 000000 0-0\n", hub, port, status);
    return line;
}

TEST(VhciStatus, FreePortOfTheRightKind) {
    std::string hsUsedSsFree = newStatusHeader;
    for (int p = 0; p < 8; ++p) hsUsedSsFree += newLine("hs", p, 6);
    for (int p = 8; p < 16; ++p) hsUsedSsFree += newLine("ss", p, 4);
    std::string mixed = newStatusHeader + newLine("hs", 0, 6) + newLine("hs", 1, 4) + newLine("ss", 2, 4);
    const std::string oldText = "port sta spd dev      socket           local_busid\n"
                                "0000 006 003 00010002 ffff8880 1-1\n"
                                "0001   004 000 00000000 0000000000000000 0-0\n";
    struct Case {
        const std::string& text;
        bool newLayout;
        unsigned speedCode;
        int port;
    };
    const Case cases[] = {
        {hsUsedSsFree, true, 3, -1}, {hsUsedSsFree, true, 5, 8}, {mixed, true, 2, 1},
        {mixed, true, 1, 1},         {mixed, true, 5, 2},        {oldText, false, 5, 1},
        {oldText, false, 3, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findFreeVhciPort(c.text.data(), c.text.size(), c.newLayout, c.speedCode), c.port)
            << c.text << " speed " << c.speedCode;
}

// A port is this device's only while its line shows it in use (6) with the
// device's id; a port being attached (5) shows no id and may be another's.
TEST(VhciStatus, PortHolderIsNamedByTheDeviceId) {
    const std::string text = std::string(newStatusHeader) + "hs  0000 006 002 00000004 000012 3-1\n" +
                             "hs  0001 006 002 00000005 000013 3-2\n" + newLine("hs", 2, 5) + newLine("hs", 3, 4) +
                             "ss  0008 006 005 000000fe 000014 4-1\n" + "hs  0009 006 002 0000000";
    const std::string oldText = "port sta spd dev      socket           local_busid\n"
                                "0000 006 003 00000004 ffff8880 1-1\n"
                                "0001 004 000 00000000 0000000000000000 0-0\n";
    struct Case {
        const std::string& text;
        bool newLayout;
        uint32_t port;
        unsigned devid;
        VhciPortHolder holder;
    };
    const Case cases[] = {
        {text, true, 0, 4, VhciPortHolder::device},     {text, true, 0, 5, VhciPortHolder::other},
        {text, true, 1, 4, VhciPortHolder::other},      {text, true, 2, 4, VhciPortHolder::other},
        {text, true, 3, 4, VhciPortHolder::other},      {text, true, 8, 254, VhciPortHolder::device},
        {text, true, 9, 0, VhciPortHolder::unlisted},   {text, true, 7, 4, VhciPortHolder::unlisted},
        {oldText, false, 0, 4, VhciPortHolder::device}, {oldText, false, 1, 4, VhciPortHolder::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vhciPortHolder(c.text.data(), c.text.size(), c.newLayout, c.port, c.devid), c.holder)
            << "port " << c.port << " devid " << c.devid;
}

TEST(VhciStatus, OnlyWholeLinesAfterTheHeaderCount) {
    const std::string header = newStatusHeader;
    EXPECT_EQ(findFreeVhciPort(header.data(), header.size(), true, 3), -1);
    EXPECT_EQ(findFreeVhciPort("hs  0003 004 000", 16, true, 3), -1);  // no header line at all
    // A read that stopped inside a line: "004" might have been "0040".
    const std::string cut = header + newLine("hs", 0, 6) + "hs  0001 004";
    EXPECT_EQ(findFreeVhciPort(cut.data(), cut.size(), true, 3), -1);
    // Short lines and odd words are skipped, not misread.
    const std::string odd = header + "hs\n" + "hs 0002\n" + "hs x 004\n" + "hs 0003 4\n";
    EXPECT_EQ(findFreeVhciPort(odd.data(), odd.size(), true, 3), 3);
}

TEST(VhciStatus, AttachLineAndSpeedCodes) {
    EXPECT_EQ(vhciAttachLine(3, 17, 4, kernelSpeedCode(2)), "3 17 4 3");
    EXPECT_EQ(vhciAttachLine(8, 17, 4, kernelSpeedCode(3)), "8 17 4 5");
    EXPECT_EQ(vhciAttachLine(300, 9, 254, kernelSpeedCode(1)), "300 9 254 2");  // whole port number
    EXPECT_EQ(kernelSpeedCode(0), 1u);
    EXPECT_EQ(kernelSpeedCode(4), 5u);
}

}  // namespace
