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

}  // namespace kxtest
