// One device's kernel socket: a reply being made for an answered request
// reaches the kernel before the answer to a late unlink of that request.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/KernelLink.h"
#include "support/OsTestKit.h"

namespace {

void writeByte(KernelLink& link, uint8_t byte) {
    iovec part{&byte, 1};
    size_t sent = 0;
    EXPECT_EQ(link.writeUnit(&part, 1, sent), 0);
}

}  // namespace

TEST(KernelLink, ALateUnlinkWaitsForTheReplyBeingMade) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    os::Fd kernel(ends[0]);
    KernelLink link(ends[1], 1, 2, 3);
    usbip::Header header{};
    header.seqnum = 7;
    link.addPending(header, nullptr);

    // The reader takes the answered request: from here on it is not pending...
    PendingUrb taken;
    ASSERT_TRUE(link.takeForAnswer(7, taken));
    PendingUrb again;
    EXPECT_FALSE(link.takePending(7, again));
    // ...and the device thread handling an unlink of it waits for its reply.
    std::atomic<pid_t> unlinker{0};
    std::thread unlink([&] {
        unlinker = ostest::threadId();
        link.waitForAnswers();
        writeByte(link, 'U');
    });
    const bool asleep = ostest::waitUntilAsleep(unlinker);
    writeByte(link, 'S');
    link.answerDone();
    unlink.join();
    EXPECT_TRUE(asleep) << "the unlink did not wait";
    char order[3] = {};
    ASSERT_EQ(recv(kernel.get(), order, 2, MSG_WAITALL), 2);
    EXPECT_STREQ(order, "SU");

    // With no reply being made, nothing waits.
    link.waitForAnswers();
}
