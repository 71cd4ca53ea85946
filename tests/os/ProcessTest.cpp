// Shell commands run from the client: their status, and what the child
// starts with whatever state the client process is in.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "os/Process.h"
#include "support/OsTestKit.h"
#include "support/TempSettings.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RunShellCommand, StatusIsTheRawWaitStatus) {
    struct Case {
        const char* command;
        bool exited;
        int code;  // exit status, or the signal
    };
    const Case cases[] = {
        {"exit 3", true, 3},
        {"true", true, 0},
        {"", true, 0},
        {"no-such-command-here 2>/dev/null", true, 127},
        {"kill -TERM $$", false, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int status = os::runShellCommand(c.command);
        ASSERT_NE(status, -1);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.code);
        }
    }
}

// Whatever the client has open, ignores or masks, the command starts clean:
// only 0, 1 and 2 open, standard input from /dev/null, SIGPIPE at its
// default, no signal blocked, file-creation mask 022.
TEST(RunShellCommand, ChildStartsWithACleanEnvironment) {
    kxtest::TempDir dir("kxproc");
    // Descriptors the command must not inherit, one of them high.
    ostest::Pipe pipe;
    const int plain = open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(plain, 0);
    const int high = fcntl(plain, F_DUPFD, 200);
    ASSERT_GE(high, 200);

    const mode_t oldMask = umask(0077);
    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t blocked, oldBlocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldBlocked);

    const std::string out = dir.path() + "/env";
    // The shell's own descriptors, read without opening anything in the
    // shell itself ("ls" lists the directory it opened as one more).
    const std::string command = "exec >" + out + "; for fd in 0 1 2 3 4 5 6 7 8 9 " + std::to_string(plain) + " " +
                                std::to_string(high) +
                                "; do [ -e /proc/$$/fd/$fd ] && echo fd $fd; done;"
                                " echo stdin $(readlink /proc/$$/fd/0); echo umask $(umask);"
                                " grep -E '^Sig(Ign|Blk):' /proc/$$/status";
    const int status = os::runShellCommand(command.c_str());

    pthread_sigmask(SIG_SETMASK, &oldBlocked, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    umask(oldMask);
    close(high);
    close(plain);

    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::istringstream lines(readFile(out));
    std::set<int> fds;
    std::string stdinTarget, mask;
    unsigned long long ignored = ~0ULL, blockedMask = ~0ULL;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "fd") {
            int fd = -1;
            words >> fd;
            fds.insert(fd);
        } else if (word == "stdin") {
            words >> stdinTarget;
        } else if (word == "umask") {
            words >> mask;
        } else if (word == "SigIgn:") {
            words >> std::hex >> ignored;
        } else if (word == "SigBlk:") {
            words >> std::hex >> blockedMask;
        }
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(stdinTarget, "/dev/null");
    EXPECT_EQ(mask, "0022");
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << std::hex << ignored;
    EXPECT_EQ(blockedMask, 0u);
}

// A signal that interrupts the wait does not end it: the status is still
// the command's own.
TEST(RunShellCommand, InterruptedWaitGoesOn) {
    kxtest::TempDir dir("kxproc");
    const std::string fifo = dir.path() + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct sigaction note {
    }, old{};
    note.sa_handler = [](int) {};
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
    sigaction(SIGUSR1, &note, &old);

    std::atomic<pid_t> tid{0};
    std::atomic<int> status{-2};
    std::thread runner([&] {
        tid = ostest::threadId();
        status = os::runShellCommand(("read line < " + fifo + "; exit 5").c_str());
    });
    // The command blocks on the FIFO until it is opened for writing, so the
    // runner sleeps in its wait until then.
    EXPECT_TRUE(ostest::waitUntilAsleep(tid));
    pthread_kill(runner.native_handle(), SIGUSR1);
    {
        std::ofstream go(fifo);
        go << "now\n";
    }
    runner.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(WIFEXITED(status.load())) << status.load();
    EXPECT_EQ(WEXITSTATUS(status.load()), 5);
}

}  // namespace
