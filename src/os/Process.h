// Running a shell command line the way the C library's system() does, but
// with a clean environment of descriptors and signals for the child.
#pragma once

namespace os {

// Runs `command` as "/bin/sh -c <command>" and waits for it to end. The
// child starts with SIGPIPE at its default action, no blocked signals,
// file-creation mask 022, standard input from /dev/null, standard output and
// error inherited, and every other descriptor closed.
// Returns the raw wait status (as system() does): the shell's exit status in
// the usual encoding, 127 as exit status when the shell could not be run,
// or -1 when no child process could be made or waited for.
int runShellCommand(const char* command);

}  // namespace os
