// Waiting in a test for what another thread or process does: poll the very state the test goes
// on to check, never sleep for a fixed time. A limit is reached only by a broken build; it keeps
// such a build from hanging until CTest's time-out.
#pragma once

#include <chrono>
#include <thread>

namespace wrenfold::testing {

// Asks `done` every `step` until it answers true (true) or `limit` has passed (false).
template <typename Done>
bool poll_until(Done done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace wrenfold::testing
