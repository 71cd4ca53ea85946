// Running a shell command line the way the C library's system() does, but
// with a clean environment of descriptors and signals for the child.
#pragma once

#include <string>
#include <vector>

namespace os {

// Runs `command` as "/bin/sh -c <command>" and waits for it to end. The
// child starts with SIGPIPE at its default action, no blocked signals,
// file-creation mask 022, standard input from /dev/null, standard output and
// error inherited, and every other descriptor closed.
// Returns the raw wait status (as system() does): the shell's exit status in
// the usual encoding, 127 as exit status when the shell could not be run,
// or -1 when no child process could be made or waited for.
int runShellCommand(const char* command);

// The same for a program and its arguments, without a shell: argv[0] is the
// program's absolute path. -1 when argv[0] is not absolute.
int runProgram(const std::vector<std::string>& argv);

}  // namespace os
