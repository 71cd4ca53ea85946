// The queue's wait with a deadline, which a connection's transmit thread
// uses as its clock: an item or an end marker ends it at once, the deadline
// ends it empty-handed, and a deadline already past never waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/SharedBudget.h"
#include "base/ThreadQueue.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Queue = ThreadQueue<std::unique_ptr<int>>;

}  // namespace

TEST(ThreadQueueTest, PopUntilTakesWhatIsThereEvenPastItsDeadline) {
    Queue queue{Queue::Limits{}};
    queue.push(std::make_unique<int>(1));
    queue.push(std::make_unique<int>(2));
    queue.push(nullptr);  // the end marker is an item too
    const Clock::time_point past = Clock::now() - 1s;
    std::unique_ptr<int> item;
    bool more = false;
    ASSERT_TRUE(queue.popUntil(item, past, &more));
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 1);
    EXPECT_TRUE(more);
    ASSERT_TRUE(queue.popUntil(item, past, &more));
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 2);
    EXPECT_TRUE(more);
    ASSERT_TRUE(queue.popUntil(item, past, &more));
    EXPECT_FALSE(item);
    EXPECT_FALSE(more);
}

TEST(ThreadQueueTest, PopUntilOnAnEmptyQueueEndsAtItsDeadlineAndLeavesTheItem) {
    Queue queue{Queue::Limits{}};
    auto item = std::make_unique<int>(7);
    EXPECT_FALSE(queue.popUntil(item, Clock::now() - 1s));
    const Clock::time_point deadline = Clock::now() + 50ms;
    EXPECT_FALSE(queue.popUntil(item, deadline));
    EXPECT_GE(Clock::now(), deadline);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 7);
}

TEST(ThreadQueueTest, PopUntilWakesForAnItemPushedWhileItWaits) {
    Queue queue{Queue::Limits{}};
    std::thread producer([&] { queue.push(std::make_unique<int>(3)); });
    std::unique_ptr<int> item;
    const bool taken = queue.popUntil(item, Clock::now() + kxtest::scaled(20s));
    producer.join();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 3);
}

// A close ends its consumer with `end`; another thread may drop what waits
// meanwhile (an end marker would go with it): the consumer still ends,
// after what was queued before the end, waiting or not, with pop and popUntil.
TEST(ThreadQueueTest, EndOutlastsAClearAndWakesAWaitingConsumer) {
    Queue queue{Queue::Limits{}};
    std::unique_ptr<int> taken = std::make_unique<int>(0);
    std::thread consumer([&] { taken = queue.pop(); });
    queue.end();
    consumer.join();
    EXPECT_FALSE(taken);

    Queue cleared{Queue::Limits{}};
    cleared.push(std::make_unique<int>(1));
    cleared.end();
    cleared.push(std::make_unique<int>(2));
    bool more = false;
    std::unique_ptr<int> item = cleared.pop(&more);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 1);
    EXPECT_TRUE(more);
    cleared.clear();
    EXPECT_FALSE(cleared.pop(&more));
    EXPECT_FALSE(more);
    item = std::make_unique<int>(3);
    EXPECT_TRUE(cleared.popUntil(item, Clock::now() + kxtest::scaled(20s), &more));
    EXPECT_FALSE(item);
    EXPECT_FALSE(more);
}

namespace {

// Items that weigh what they hold.
struct WeighValue {
    size_t operator()(const std::unique_ptr<int>& item) const { return item ? static_cast<size_t>(*item) : 0; }
};
using WeighedQueue = ThreadQueue<std::unique_ptr<int>, WeighValue>;

bool waitFor(const std::function<bool()>& done) { return kxtest::waitUntil(done, kxtest::scaled(20s)); }

}  // namespace

// Two admitting queues share a budget of 120 bytes: a queue whose account
// holds nothing always gets its item in (no holder is starved, and one item
// over the whole still goes), one that holds something waits for room in the
// whole, and a pop elsewhere or the opening of its account ends the wait. A
// counting queue adds what it takes in without waiting.
TEST(ThreadQueueTest, QueuesSharingABudgetWaitForRoomInTheWhole) {
    const auto budget = std::make_shared<SharedBudget>(120);
    const auto a = std::make_shared<SharedBudget::Account>(budget);
    const auto b = std::make_shared<SharedBudget::Account>(budget);
    WeighedQueue first{WeighedQueue::Limits{}, a};
    WeighedQueue second{WeighedQueue::Limits{}, b};
    first.pushWait(std::make_unique<int>(80));
    second.pushWait(std::make_unique<int>(150));  // holds nothing: gets in, over the whole
    EXPECT_EQ(budget->stats().bytes, 230u);

    struct Case {
        const char* what;
        std::function<void()> release;
        size_t bytesAfter;  // in the whole once the waiting push is in
    };
    const Case cases[] = {
        {"a pop of the other queue makes room", [&] { second.pop(); }, 110},
        {"the account opened", [&] { a->open(); }, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread producer([&] { first.pushWait(std::make_unique<int>(30)); });
        ASSERT_TRUE(waitFor([&] { return a->waiting(); }));
        EXPECT_EQ(first.size(), 1u + (c.bytesAfter == 140 ? 1u : 0u));
        c.release();
        producer.join();
        EXPECT_FALSE(a->waiting());
        EXPECT_EQ(budget->stats().bytes, c.bytesAfter);
    }
    EXPECT_EQ(a->held(), 140u);

    // Counting never waits, and what leaves any queue is given back.
    WeighedQueue counting{WeighedQueue::Limits{}, b, WeighedQueue::Sharing::counts};
    counting.pushWait(std::make_unique<int>(500));
    EXPECT_EQ(b->held(), 500u);
    counting.clear();
    first.pop();
    EXPECT_EQ(budget->stats().bytes, 60u);
    EXPECT_GE(budget->stats().peakBytes, 640u);
}

// A carrying queue neither adds nor gives back on the way: the producer's
// count goes on with the item to whoever pops it, who gives it back, so the
// account never shows the item twice or not at all; what it drops unpopped
// it gives back itself.
TEST(ThreadQueueTest, CarryingQueueHandsTheProducersCountOnWithTheItem) {
    const auto budget = std::make_shared<SharedBudget>(1000);
    const auto a = std::make_shared<SharedBudget::Account>(budget);
    WeighedQueue carrying{WeighedQueue::Limits{}, a, WeighedQueue::Sharing::carries};
    a->take(70);  // the producer counts the item before it has it
    carrying.pushWait(std::make_unique<int>(70));
    a->take(40);
    carrying.push(std::make_unique<int>(40));
    EXPECT_EQ(a->held(), 110u);
    EXPECT_EQ(a->peak(), 110u);
    std::unique_ptr<int> item = carrying.pop();
    ASSERT_TRUE(item);
    EXPECT_EQ(a->held(), 110u);  // still counted, now in the popper's hands
    a->giveBack(static_cast<size_t>(*item));
    EXPECT_EQ(a->held(), 40u);
    carrying.clear();
    EXPECT_EQ(a->held(), 0u);
    EXPECT_EQ(budget->stats().bytes, 0u);
    EXPECT_EQ(a->peak(), 110u);
}
