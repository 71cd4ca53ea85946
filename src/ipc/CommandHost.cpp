#include "ipc/CommandHost.h"

// Out of line, so the class has one home for its type information.
CommandHost::~CommandHost() = default;
