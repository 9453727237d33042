// Waiting in a test for something other threads bring about, for tests that
// have no event to wait on: the condition is checked every few milliseconds.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// True once `done` is; false when it still is not after `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testsupport
