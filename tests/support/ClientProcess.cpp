#include "support/ClientProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/TimeScale.h"

namespace kxtest {

bool waitForFileText(const Sandbox& box, const std::string& inside, const std::string& part,
                     std::chrono::milliseconds timeout) {
    return waitUntil([&] { return box.readFile(inside).find(part) != std::string::npos; }, timeout);
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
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

}  // namespace kxtest
