// A whole-program test's network: a veth pair between a namespace the test
// made (the server's side) and the client's sandbox, with an address on each
// end.
#pragma once

#include <string>

#include "discovery/NetLab.h"
#include "support/Sandbox.h"

namespace netlab {

struct SandboxLink {
    const char* serverInterface;
    const char* clientInterface;
    const char* serverAddress;  // each on a /24
    const char* clientAddress;
    bool multicast = false;  // multicast on both ends, 224.0.0.0/4 routed over the link
};

// Makes the link and waits (bounded) until the sandbox's end is up. Empty
// when it worked, else what failed.
std::string linkSandbox(const NetNamespace& serverNs, kxtest::Sandbox& box, const SandboxLink& link);

}  // namespace netlab
