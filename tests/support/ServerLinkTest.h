// A fixture for the protocol handler's conversation on the wire: the
// scripted test server on loopback TCP, connections made to it with their
// handlers running, the use records, a recording driver, and every connection closed (and
// waited for) at the end. Also the server's messages built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/Connection.h"
#include "link/ConnectionRequests.h"
#include "link/DriverQueue.h"
#include "link/ProtocolHandler.h"
#include "state/UseRecords.h"
#include "support/EventRecorder.h"
#include "support/RecordingDriver.h"
#include "support/TempSettings.h"
#include "support/TestServer.h"

namespace kxtest {

// `value` as four bytes, least significant first.
std::vector<uint8_t> le32(uint32_t value);

// A message as the server puts it on the wire: header (type, address,
// payload length), then the payload.
std::vector<uint8_t> message(uint8_t type, uint32_t address, const std::vector<uint8_t>& payload);

class ServerLinkTest : public ::testing::Test, public ConnectionRequests::Directory {
protected:
    // The application's folder is named after `appName`; the recorder keeps
    // the events in `recordedIds`, every event when it is empty.
    explicit ServerLinkTest(const char* appName, std::vector<int> recordedIds = {});

    void SetUp() override;
    void TearDown() override;

    void startServer(const std::string& scenario = "{}");
    // Connects and waits until the protocol handler of the connection runs.
    void connect(uint16_t id);
    // Has the server send a message on its connection `conn`.
    void serverSends(int conn, uint8_t type, uint32_t address, const std::vector<uint8_t>& payload);
    // The requests reach this fixture's connections as the manager's do.
    bool withHandler(uint16_t id, const std::function<void(ProtocolHandler&)>& request) override;
    bool untilTaken(const std::function<bool(ProtocolHandler&)>& request) override;

    kxtest::EventRecorder recorder;
    std::optional<kxtest::TempSettings> temp;
    TestServer server;
    RecordingDriver driver;
    std::atomic<DriverQueue*> driverHandle{nullptr};
    std::vector<std::unique_ptr<Connection>> connections;
    // The main thread's judge of the server's use answers, as the
    // application binds it.
    UseRecords records;
    std::optional<ConnectionRequests> requests;

private:
    const char* appName;
};

}  // namespace kxtest
