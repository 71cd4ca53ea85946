// The plain TCP connect against real loopback listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/WorkerThread.h"
#include "link/TcpStream.h"
#include "support/OsTestKit.h"

TEST(TcpStreamConnect, CloseEndsAConnectInProgressAtOnce) {
    ostest::FullListener full;
    ASSERT_TRUE(full.listener.fd.valid());
    if (!full.full) GTEST_SKIP() << "the loopback listener's queue never filled";

    TcpStream stream(-1, "127.0.0.1", full.listener.port());
    std::atomic<pid_t> tid{0};
    wxString failure;
    WorkerThread connector;
    ASSERT_TRUE(connector.start("connector", [&](WorkerThread&) {
        tid = ostest::threadId();
        failure = stream.connect();
    }));
    // Asleep in the connect wait (7 s per address); the close must not wait
    // for that to pass.
    EXPECT_TRUE(ostest::waitUntilAsleep(tid));
    stream.close();
    connector.join();
    EXPECT_EQ(failure, wxString::Format("Could not connect to 127.0.0.1:%d", full.listener.port()));
    EXPECT_TRUE(stream.needsConnect());
}

TEST(TcpStreamConnect, ConnectsToAListenerAndSendsWholeBuffers) {
    ostest::Listener listener;
    ASSERT_TRUE(listener.fd.valid());
    TcpStream stream(-1, "127.0.0.1", listener.port());
    ASSERT_EQ(stream.connect(), wxString());
    EXPECT_FALSE(stream.needsConnect());
    os::Fd accepted(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());

    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    const StreamResult sent = stream.write(bytes, sizeof bytes, false);
    EXPECT_TRUE(sent.ok());
    EXPECT_EQ(sent.bytes, sizeof bytes);
    uint8_t got[sizeof bytes] = {};
    ASSERT_EQ(recv(accepted.get(), got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(std::memcmp(got, bytes, sizeof bytes), 0);

    // The peer's end is an orderly end of the stream for the reader; once
    // the stream is closed a send fails with the broken pipe, no signal.
    accepted.reset();
    uint8_t one = 0;
    EXPECT_EQ(stream.read(&one, 1).status, StreamStatus::Ended);
    stream.close();
    const StreamResult refused = stream.write(bytes, sizeof bytes, false);
    EXPECT_EQ(refused.status, StreamStatus::Failed);
    EXPECT_EQ(refused.error, EPIPE);
}
