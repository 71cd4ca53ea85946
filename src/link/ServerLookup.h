// A way of finding servers as the connection manager keeps it: the manager
// owns the registry and ends it; start, stop and refresh travel as events.
#pragma once

#include <memory>
#include <vector>

class ServerLookup {
public:
    virtual ~ServerLookup() = default;
    virtual void unbindEvents() = 0;
};

// In their fixed order; the finders themselves live above the link.
using LookupRegistry = std::vector<std::unique_ptr<ServerLookup>>;
