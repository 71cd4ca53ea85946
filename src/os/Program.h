// Running another program and waiting for it, without a shell.
#pragma once

#include <string>
#include <vector>

namespace os {

// Runs argv[0] (an absolute path) with the arguments that follow and waits
// for it. The child gets the default SIGPIPE action, umask 022, /dev/null as
// standard input and none of this process's descriptors above 2. Returns the
// raw wait status, or -1 when the program could not be started.
int runProgram(const std::vector<std::string>& argv);

}  // namespace os
