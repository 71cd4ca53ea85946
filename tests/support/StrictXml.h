// Whether a strict XML 1.0 parser (expat, through the system's Python)
// takes a whole document.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "os/Process.h"

namespace kxtest {

inline bool strictXmlParserTakes(const std::string& xml) {
    char path[] = "/tmp/kxstrictxmlXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << xml;
    const std::string check = std::string(
                                  "/usr/bin/python3 -c 'import sys, xml.parsers.expat as e; "
                                  "e.ParserCreate().Parse(open(sys.argv[1], \"rb\").read(), True)' ") +
                              path;
    const bool taken = os::runShellCommand(check.c_str()) == 0;
    unlink(path);
    return taken;
}

}  // namespace kxtest
