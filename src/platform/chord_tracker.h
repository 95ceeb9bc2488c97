// The key-state machine shared by every keyboard listener: fed with the keys that matter to
// one chord, it says when the chord has just become complete.
#pragma once

namespace wrenfold::platform {

enum class KeyRole {
    CTRL_LEFT,
    CTRL_RIGHT,
    ALT_LEFT,
    ALT_RIGHT,
    SHIFT_LEFT,
    SHIFT_RIGHT,
    MAIN,
    OTHER
};

class ChordTracker {
public:
    explicit ChordTracker(unsigned modifiers) : modifiers_(modifiers) {}

    // One key event (auto-repeat arrives as another press). True when this press completes
    // the chord and it has not fired since one of its keys was last released.
    bool on_key(KeyRole role, bool pressed);

    unsigned held_modifiers() const;

    // Treats as released every modifier held here that `still_down(role)` reports up. Windows
    // passes no key event to hooks while the secure desktop (Ctrl+Alt+Del, a UAC prompt) has
    // the input, so the releases made there never arrive, and the chord would stay blocked.
    // `current` is the key of the event being handled, whose system state is not updated yet.
    template <typename StillDown>
    void forget_released_modifiers(KeyRole current, StillDown still_down) {
        for (int i = 0; i < static_cast<int>(KeyRole::MAIN); ++i) {
            const auto role = static_cast<KeyRole>(i);
            if (role != current && down_[i] && !still_down(role)) on_key(role, false);
        }
    }

private:
    static constexpr int ROLE_COUNT = 7;
    unsigned modifiers_;
    bool down_[ROLE_COUNT] = {};
    bool fired_ = false;
};

}  // namespace wrenfold::platform
