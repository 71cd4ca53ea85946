// Steps shared by the tests that run the real client inside a Sandbox. The
// time-outs are stretched by kxtest::timeScale().
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace kxtest {

// Whether the file `inside` the sandbox holds `part` within `timeout`.
bool waitForFileText(const Sandbox& box, const std::string& inside, const std::string& part,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How often `part` stands in `text` (a log line's count, say).
int countOf(const std::string& text, const std::string& part);

// Starts the client in the foreground logging to /tmp/client.log, with
// `extra` arguments after those, and expects it to announce its local
// command interface within 20 s.
Process startForeground(const Sandbox& box, const std::vector<std::string>& extra = {});

// Expects `p` to end within `timeout` with exit status 0.
void expectCleanExit(Process& p, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The local request threads of the client `pid` that sleep: each has posted
// its request and waits for the main thread's answer, or for the outcome its
// command waits for. -1 when the client is gone.
int sleepingRequestThreads(pid_t pid);

// Holds the client's main thread, so that whatever reaches it meanwhile (local
// requests, server messages) waits in its queue, in order, until the gate
// opens: a USE of a device whose before-bind hook (run on the main thread)
// reads a FIFO. Tests order stimuli with it instead of racing the client's
// own time-outs.
//
//     kxtest::MainThreadGate gate(box, "1d6b.0107");  // devices with these ids
//     gate.queue(number);       // its hook set, the USE of such a device sent
//     ASSERT_TRUE(gate.reached());                    // the main thread is held
//     ... requests and messages that queue behind it ...
//     gate.open();
//
// A gate may be queued again once it opened. The USE itself waits for its
// outcome afterwards, as any USE does.
class MainThreadGate {
public:
    MainThreadGate(const Sandbox& box, std::string ids);
    ~MainThreadGate();  // opens it
    MainThreadGate(const MainThreadGate&) = delete;
    MainThreadGate& operator=(const MainThreadGate&) = delete;

    // Sets the hook for the ids through the command interface, so the main
    // thread must be free: before any other gate is shut. Once is enough.
    void setHook();
    // Sets the hook if it is not set yet and sends the USE of `number`, a
    // device with those ids, without waiting.
    void queue(const std::string& number);
    // Whether the hook runs, within `timeout`: the main thread is held.
    bool reached(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Lets the hook end, once it has opened the FIFO.
    void open();

private:
    const Sandbox& box;
    const std::string ids;
    const std::string fifo;    // inside the sandbox
    const std::string hooked;  // made by the hook as it begins to wait
    bool hookSet = false;
    bool shut = false;
    Process use;
};

}  // namespace kxtest
