// The exit chain as the connection manager sees it, without an application:
// each stage is reached from the one the client's chain reaches it from, with
// no client driver (so never DriverStopped).
#pragma once

#include "base/Lifecycle.h"

namespace kxtest {

class ShutdownChainStub : public ShutdownChain {
public:
    bool reachShutdownStage(ShutdownStage next) override {
        using S = ShutdownStage;
        bool ready = false;
        switch (next) {
            case S::ExitRequested: ready = stage == S::Running; break;
            case S::ManagerShutdown: ready = stage == S::ExitRequested; break;
            case S::ManagerStopped: ready = stage == S::ManagerShutdown; break;
            case S::Cleanup: ready = stage == S::ManagerStopped; break;
            default: break;
        }
        if (ready) stage = next;
        return ready;
    }
    ShutdownStage shutdownStage() const override { return stage; }

private:
    ShutdownStage stage = ShutdownStage::Running;
};

}  // namespace kxtest
