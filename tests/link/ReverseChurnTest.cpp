// Servers that connect in on the reverse port and go again, over and over,
// through the real listener and connection manager: what the client holds
// once they have gone must not grow with their number.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "discovery/LookupRegistry.h"
#include "discovery/ReverseLookupService.h"
#include "events/EventBus.h"
#include "link/ConnectionManager.h"
#include "os/Fd.h"
#include "os/Socket.h"
#include "support/ShutdownChainStub.h"
#include "support/TempSettings.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

const auto kWait = kxtest::scaled(20s);

// Bytes the allocator has handed out and not had back (what it keeps
// for reuse is not counted).
size_t heldBytes() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class ReverseChurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        temp.emplace("kxchurn");
        settings = &temp->settings();
        settings->writeBool("/General/AutoFind", false);
        settings->writeBool("/General/ReverseLookup", true);
        settings->writeInt("/General/ReverseLookupPort", 0);
        manager = std::make_unique<ConnectionManager>(*settings, testapp::bus(), chain, &driverHandle);
        manager->bindHandlers();
        manager->createLookupServices(createLookupRegistry(*settings, testapp::bus(), false, false));
        for (const auto& lookup : manager->lookups())
            if (auto* reverse = dynamic_cast<ReverseLookupService*>(lookup.get()); reverse && !listener) {
                if (dynamic_cast<TlsReverseLookupService*>(reverse)) continue;
                listener = reverse;
            }
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(testapp::pumpUntil([&] { return listener->listeningPort() != 0; }, kWait));
    }
    void TearDown() override {
        if (manager) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
            EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, kWait));
            manager.reset();
        }
        temp.reset();
    }

    // A server connects in, is given its connection, and goes without a
    // word; returns once the client has let go of it.
    ::testing::AssertionResult connectAndLeave() {
        os::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(listener->listeningPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!os::connectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to, os::deadlineIn(kWait),
                                     nullptr)
                 .ok())
            return ::testing::AssertionFailure() << "no connection";
        if (!testapp::pumpUntil([&] { return manager->connectionCount() == 1; }, kWait))
            return ::testing::AssertionFailure() << "never given a connection";
        fd.reset();
        if (!testapp::pumpUntil(
                [&] { return manager->connectionCount() == 0 && ReverseLookupService::reverseServers() == 0; }, kWait))
            return ::testing::AssertionFailure() << "never let go";
        if (!testapp::settle()) return ::testing::AssertionFailure() << "did not settle";
        return ::testing::AssertionSuccess();
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;
    kxtest::ShutdownChainStub chain;
    std::atomic<DriverQueue*> driverHandle{nullptr};
    std::unique_ptr<ConnectionManager> manager;
    ReverseLookupService* listener = nullptr;
};

// After a warm-up, four times as many servers come and go: what stays held
// is a few allocator pages, not a record per server.
TEST_F(ReverseChurnTest, ServersThatComeAndGoLeaveNothingHeld) {
    constexpr int warmUp = 100;
    for (int i = 0; i < warmUp; ++i) ASSERT_TRUE(connectAndLeave()) << i;
    const size_t before = heldBytes();
    for (int i = 0; i < 4 * warmUp; ++i) ASSERT_TRUE(connectAndLeave()) << i;
    const size_t after = heldBytes();
    const long grown = static_cast<long>(after) - static_cast<long>(before);
    EXPECT_LT(grown, 64 * 1024) << "held " << before << " then " << after << " bytes";
}

}  // namespace
