#include "os/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace os {

namespace {

// In the child between fork and exec: only async-signal-safe calls.
void closeDescriptorsFrom(int first, int limit) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
    for (int fd = first; fd < limit; ++fd) close(fd);
}

[[noreturn]] void runChild(char* const* argv, int descriptorLimit) {
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    sigaction(SIGPIPE, &deflt, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(022);

    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0 && devNull != STDIN_FILENO) {
        dup2(devNull, STDIN_FILENO);
        close(devNull);
    } else if (devNull < 0) {
        close(STDIN_FILENO);
    }
    closeDescriptorsFrom(3, descriptorLimit);
    execv(argv[0], argv);
    _exit(127);
}

// Runs argv (argv[0] an absolute path, the list ending in null) and waits.
int run(char* const* argv) {
    // Worked out before the fork: the child may only make async-signal-safe
    // calls. Used only where close_range(2) is missing.
    constexpr rlim_t highest = 1 << 20;
    rlimit limit{};
    int descriptorLimit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptorLimit = static_cast<int>(limit.rlim_cur > highest ? highest : limit.rlim_cur);

    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) runChild(argv, descriptorLimit);

    int status = 0;
    for (;;) {
        if (waitpid(child, &status, 0) == child) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

int runShellCommand(const char* command) {
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    char* const argv[] = {shell, flag, const_cast<char*>(command ? command : ""), nullptr};
    return run(argv);
}

int runProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return run(args.data());
}

}  // namespace os
