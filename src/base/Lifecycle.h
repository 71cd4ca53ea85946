// How far the exit chain has come, as the parts that take part in it see it.
// Each lifecycle event acts only when the chain has reached it, so a stray or
// repeated event changes nothing.
#pragma once

enum class ShutdownStage { Running, ExitRequested, DriverStopped, ManagerShutdown, ManagerStopped, Cleanup };

class ShutdownChain {
public:
    // Moves the chain to `stage` when it stands right before it.
    virtual bool reachShutdownStage(ShutdownStage stage) = 0;
    virtual ShutdownStage shutdownStage() const = 0;

protected:
    ~ShutdownChain() = default;
};
