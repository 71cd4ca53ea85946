// How much longer than on an idle machine with a plain build the tests give
// things to happen. Every time-out of the test helpers goes through it, so a
// sanitizer build or a slow machine stretches them all in one place.
//
// The factor is the environment variable KX_TEST_TIME_SCALE when it holds a
// number >= 1, else what the build set (KX_TEST_TIME_SCALE: 1 for plain
// builds, more under the sanitizers).
#pragma once

#include <chrono>
#include <functional>

namespace kxtest {

double timeScale();

// `d` stretched by timeScale().
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// For conditions that no event announces (a file's content, a process's
// state): checks `done` every few milliseconds until it holds or the
// time-out, stretched by timeScale(), has passed; once more at the end.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace kxtest
