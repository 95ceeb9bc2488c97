// The spare keys this process has bound to characters, shared by its typing sessions and put
// back to carrying nothing once no receiver can need them any more.
//
// Putting a key back is a keymap change like any other: it must wait until receivers have
// decoded the last press of the key (see spare_key_plan.h), which can be half a second after
// the last key was sent. Typing does not wait for that: a session hands its keys back here and
// returns, and a thread of the keeper puts them back when their time has come, unless the next
// session takes them over first, which then types with the bindings as they stand. The same
// thread closes the sessions' connections (closing waits for the server).
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/x11/spare_key_plan.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keymap.h"

namespace wrenfold::platform {

struct BoundSpareKey {
    KeyCode keycode = 0;
    SpareSymbols symbols{};
    std::array<SpareClock::time_point, MAX_SPARE_LEVELS> free_at{};  // per level, see SpareSlot
};

struct SpareKeys {
    std::vector<BoundSpareKey> keys;
    // When a receiver that keeps a modest pace has decoded every key sent so far.
    SpareClock::time_point receivers_caught_up{};
};

class SpareKeyKeeper {
public:
    static SpareKeyKeeper& instance();

    // The keys for one session, exclusively; waits up to `timeout` for another session to give
    // them back (nothing when it does not).
    std::optional<SpareKeys> take(std::chrono::milliseconds timeout);
    // Ends the session's hold. Keys still bound are put back once every one of them is free.
    void give_back(SpareKeys keys);
    // Closes a session's connection on the keeper's thread.
    void close_later(DisplayPtr display);

    SpareKeyKeeper(const SpareKeyKeeper&) = delete;
    SpareKeyKeeper& operator=(const SpareKeyKeeper&) = delete;

private:
    SpareKeyKeeper() = default;
    void _start_worker_locked();
    void _run();
    void _put_back_locked();
    void _flush_at_exit();

    struct State;
    State* _state = nullptr;
};

}  // namespace wrenfold::platform
