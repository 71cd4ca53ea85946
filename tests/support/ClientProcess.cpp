/*
 * Waits poll files inside the sandbox through waitUntil, startForeground spawns the client and
 * waits for its log line, and sleepingRequestThreads reads /proc to count the client's request
 * threads that sleep. MainThreadGate holds the client's main thread with a before-bind hook that
 * blocks reading a FIFO: setHook writes the hook once, queue sends the USE that runs it, reached
 * waits for the marker file the hook writes first, and open connects a writer to the FIFO so the
 * hook's read ends. The destructor calls open, so a gate left shut is let go even when a test
 * stops early.
 */
#include "support/ClientProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "os/Fd.h"
#include "support/TimeScale.h"

namespace kxtest {

bool waitForFileText(const Sandbox& box, const std::string& inside, const std::string& part,
                     std::chrono::milliseconds timeout) {
    return waitUntil([&] { return box.readFile(inside).find(part) != std::string::npos; }, timeout);
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // Counts matches that do not overlap, because the search resumes after each match: "aaa" holds
    // "aa" once.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

Process startForeground(const Sandbox& box, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {Sandbox::clientPath, "-l", "/tmp/client.log"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p = box.spawn(args);
    EXPECT_TRUE(waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"))
        << box.readFile("/tmp/client.log") << p.stderrText();
    return p;
}

void expectCleanExit(Process& p, std::chrono::milliseconds timeout) {
    int status = 0;
    ASSERT_TRUE(p.waitExit(status, timeout)) << "client did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status) << "\n" << p.stderrText();
}

int sleepingRequestThreads(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    // The /proc entry is gone once the process is, which is what the -1 stands for.
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        // Only threads whose name is exactly kx-ipc-request count; every other thread is passed
        // over.
        if (!std::getline(comm, name) || name != "kx-ipc-request") continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // A stat line reads "pid (name) state ...", and a name may itself hold spaces or
        // parentheses, so the state is taken two characters after the last ')': in "123
        // (kx-ipc-request) S 1", ')' is at index 19 and index 21 holds 'S'.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') ++count;
    }
    closedir(dir);
    return count;
}

MainThreadGate::MainThreadGate(const Sandbox& box, std::string ids)
    : box(box), ids(ids), fifo("/tmp/gate." + ids), hooked("/tmp/gate." + ids + ".hooked") {}

MainThreadGate::~MainThreadGate() { open(); }

void MainThreadGate::queue(const std::string& number) {
    ASSERT_FALSE(shut) << "queued twice";
    ASSERT_NO_FATAL_FAILURE(setHook());
    ::unlink(box.path(hooked).c_str());
    use = box.spawn({Sandbox::clientPath, "-t", "USE," + number});
    // Set only after the spawn: if an assertion above returns early, shut stays false and open()
    // does not wait for a hook that never ran.
    shut = true;
}

void MainThreadGate::setHook() {
    if (hookSet) return;
    // The FIFO is kept across rounds, so it is made only when missing.
    if (!box.exists(fifo)) {
        ASSERT_EQ(mkfifo(box.path(fifo).c_str(), 0600), 0) << errno;
    }
    // The hook writes the marker and then blocks in cat until a writer opens the FIFO. It is set
    // through the command interface, which needs a free main thread, so this has to run before the
    // gate is shut.
    const RunResult hook =
        box.run({Sandbox::clientPath, "-t",
                 "CONFIG_WRITE_STRING,/Events/onClientBeforeBind." + ids + ",echo > " + hooked + "; cat " + fifo},
                std::chrono::seconds(20));
    ASSERT_EQ(hook.out, "OK\n");
    hookSet = true;
}

bool MainThreadGate::reached(std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return box.exists(hooked); }, timeout);
}

void MainThreadGate::open() {
    if (!shut) return;
    // Cleared first, so a failed wait below is reported once and the destructor does not wait
    // again.
    shut = false;
    const std::string path = box.path(fifo);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Without a reader yet the open fails (ENXIO) rather than waits.
            const os::Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return writer.valid();
        },
        std::chrono::seconds(20)))
        << fifo << ": its hook never ran";
}

}  // namespace kxtest
