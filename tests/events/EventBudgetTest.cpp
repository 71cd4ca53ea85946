// A producer's budget of events waiting for the main thread, counted in a
// budget it shares with other producers: the shared wait never outlasts the
// producer's own events, and dropped events carry nothing a handler reads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/SharedBudget.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "support/AssertCapture.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;

namespace {

// The whole is spent by another holder. The producer's first event gets out
// (its account holds nothing); its second waits for room in the whole, and
// once the first has been handled it goes, though the whole is still spent:
// nothing else may be waited on, as the main thread never waits.
TEST(EventBudgetTest, SharedWaitEndsOnceNoneOfTheProducersEventsIsOut) {
    const auto whole = std::make_shared<SharedBudget>(100);
    SharedBudget::Account other(whole);
    other.add(100);
    const auto events = std::make_shared<bus::EventBudget>(8, 1000, std::make_shared<SharedBudget::Account>(whole));
    events->take(10);
    EXPECT_EQ(whole->stats().bytes, 110u);
    std::thread producer([&] { events->take(10); });
    ASSERT_TRUE(kxtest::waitUntil([&] { return events->stats().producerWaiting; }, kxtest::scaled(20s)));
    EXPECT_EQ(events->stats().inFlight, 1u);
    events->giveBack(10);
    producer.join();
    EXPECT_EQ(events->stats().inFlight, 1u);
    EXPECT_FALSE(events->stats().producerWaiting);
    EXPECT_EQ(whole->stats().bytes, 110u);
    events->giveBack(10);
    EXPECT_EQ(whole->stats().bytes, 100u);
}

TEST(EventBudgetTest, DroppedEventsCarryNothingAndAreNotReported) {
    kxtest::AssertCapture asserts;
    const auto events = std::make_shared<bus::EventBudget>(8);
    DeviceEvent device;
    device.address = 7;
    events->take(0);
    std::unique_ptr<wxThreadEvent> posted(new bus::detail::BudgetedEvent(EVT_DEVICE_EVENT, events));
    posted->SetPayload(device);
    DeviceEvent read;
    ASSERT_TRUE(bus::extract(*posted, read, "test"));
    EXPECT_EQ(read.address, 7u);
    events->drop();
    EXPECT_FALSE(bus::extract(*posted, read, "test"));
    EXPECT_TRUE(kxtest::AssertCapture::messages().empty());
    posted.reset();
    EXPECT_EQ(events->stats().inFlight, 0u);
}

// A handled event frees what it carries before it gives its count back: the
// reader waiting for that room must not hold the next message beside it.
TEST(EventBudgetTest, AHandledEventsBytesAreFreedBeforeItsRoomIsGivenBack) {
    std::shared_ptr<const uint8_t> body(new uint8_t[64](), std::default_delete<const uint8_t[]>());
    std::weak_ptr<const uint8_t> watch = body;
    bool freedFirst = false;
    const auto whole = std::make_shared<SharedBudget>(128, [&] { freedFirst = watch.expired(); });
    const auto events = std::make_shared<bus::EventBudget>(8, 1000, std::make_shared<SharedBudget::Account>(whole));
    RemoteExecResponse response;
    response.shareData(body, body.get(), 64);
    events->take(64);
    std::unique_ptr<wxThreadEvent> posted(new bus::detail::BudgetedEvent(EVT_REMOTE_EXEC_RESPONSE, events, 64));
    posted->SetPayload(response);
    response = RemoteExecResponse();
    body.reset();
    EXPECT_FALSE(watch.expired());  // the event alone holds it
    posted.reset();
    EXPECT_EQ(whole->stats().bytes, 0u);
    EXPECT_TRUE(freedFirst);
}

}  // namespace
