// A way of finding servers as the connection manager keeps it: the manager
// owns the registry and ends it; start, stop and refresh travel as events.
#pragma once

#include <functional>
#include <memory>
#include <vector>

class ServerLookup {
public:
    virtual ~ServerLookup() = default;
    virtual void unbindEvents() = 0;
};

using LookupRegistry = std::vector<std::unique_ptr<ServerLookup>>;
// Builds the registry in its fixed order (the finders live above the link).
using LookupFactory = std::function<LookupRegistry()>;
