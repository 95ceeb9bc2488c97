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

private:
    static constexpr int ROLE_COUNT = 7;
    unsigned modifiers_;
    bool down_[ROLE_COUNT] = {};
    bool fired_ = false;
};

}  // namespace wrenfold::platform
