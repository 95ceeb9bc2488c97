/*
 * Keeps the gate in process-wide atomics: a count of open captures and the steady-clock tick of
 * the last end, so the listener thread reads it without a lock.
 */
#include "overlay/hotkey_capture_gate.h"

#include <atomic>

namespace wrenfold::hotkey_capture_gate {

namespace {
using Clock = std::chrono::steady_clock;
std::atomic<int> captures{0};
std::atomic<Clock::rep> ended_at{0};
std::atomic<bool> ever_ended{false};
std::atomic<std::chrono::milliseconds::rep> grace_ms{250};
}  // namespace

void begin_capture() { ++captures; }

void end_capture() {
    ended_at = Clock::now().time_since_epoch().count();
    ever_ended = true;
    // An end without a begin never drives the count below zero.
    if (captures > 0) --captures;
}

bool is_capturing() { return captures > 0; }

bool should_ignore_activation() {
    if (is_capturing()) return true;
    // This flag tells a stored tick of 0 apart from "never ended".
    if (!ever_ended) return false;
    const auto since_end = Clock::now() - Clock::time_point(Clock::duration(ended_at.load()));
    return since_end <= std::chrono::milliseconds(grace_ms.load());
}

void set_grace(std::chrono::milliseconds grace) { grace_ms = grace.count(); }

}  // namespace wrenfold::hotkey_capture_gate
