// The queue's wait with a deadline, which a connection's transmit thread
// uses as its clock: an item or an end marker ends it at once, the deadline
// ends it empty-handed, and a deadline already past never waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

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
