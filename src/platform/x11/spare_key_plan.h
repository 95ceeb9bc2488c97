// Which character each spare key slot holds while a text is typed.
//
// A character no key of the layout makes is typed through a spare key (a keycode that carries
// nothing) bound to it for a while; each level of a spare key is a slot. The whole text
// is known before typing starts, so the slots are planned over it: a keymap change binds the
// character needed now together with the missing ones that follow soon (receivers settle once
// per change, not once per character), and when slots must be reused, the one whose character
// is needed again furthest ahead (or never) goes first. A slot is never rebound before its
// `free_at`: a receiver that lags may still decode an earlier press of it.
//
// Plain C++ without X: symbols are opaque numbers, 0 meaning "no symbol".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace wrenfold::platform {

using SpareClock = std::chrono::steady_clock;

struct SpareSlot {
    std::uint32_t symbol = 0;          // what the slot types now; 0: nothing
    SpareClock::time_point free_at{};  // not to be rebound before this
};

class SparePlanner {
public:
    struct Binding {
        std::size_t slot = 0;
        std::uint32_t symbol = 0;
    };
    struct Batch {
        SpareClock::time_point not_before{};  // wait until then before changing the keymap
        std::vector<Binding> bindings;        // the first is the symbol needed now
    };

    // `text` holds, per position, the symbol that needs a spare slot, or 0 where the layout
    // types the character itself. `slots` is what the spare keys hold when typing starts.
    SparePlanner(std::vector<std::uint32_t> text, std::vector<SpareSlot> slots);

    // The slot that types the symbol at position `i`, or nothing when it is not bound.
    std::optional<std::size_t> slot_for(std::size_t i) const;
    // The change to make before position `i` (whose symbol is not bound) can be typed. Empty
    // when there is no slot at all. `window`: how much longer than the first free slot the
    // change may wait for more slots to come free (about what one more change would cost).
    Batch plan(std::size_t i, SpareClock::time_point now, SpareClock::duration window) const;
    void apply(const Batch& batch);
    // Position `i` has been typed with `slot`; the slot is free again at `free_at`.
    void typed(std::size_t i, std::size_t slot, SpareClock::time_point free_at);

    const std::vector<SpareSlot>& slots() const { return _slots; }

private:
    // Position of the next use of `symbol` from the current position on (text size: never).
    std::size_t _next_use(std::uint32_t symbol) const;

    std::vector<std::uint32_t> _text;
    std::vector<std::size_t> _next_same;  // per position: the next position with that symbol
    std::unordered_map<std::uint32_t, std::size_t> _upcoming;  // symbol -> its next position
    std::vector<SpareSlot> _slots;
};

}  // namespace wrenfold::platform
