// The keyboard state around one typing session.
//
// What a key types depends on the state the receiver sees with it: modifiers held (by the user
// or by another client), locked (Caps Lock, Shift Lock) or latched (sticky keys), and the
// layout group. Typing releases the keys that hold modifiers or a group, clears the locks and
// latches, chooses the group character by character, and afterwards puts everything back as it
// was found: locks, latches and group as they were, the released keys pressed again.
//
// State changes reach every client in order with the key events (they are carried by the
// events themselves and by XKB state notifications), so no pause is needed around them.
#pragma once

#include <X11/XKBlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_keymap.h"

namespace wrenfold::platform {

class NeutralKeyboardState {
public:
    // Reads the state and neutralises it. Nothing, with the reason, when XKB cannot be read.
    static std::optional<NeutralKeyboardState> begin(Display* display, const KeyboardLayout& layout,
                                                     std::string& error);
    NeutralKeyboardState(NeutralKeyboardState&& other) noexcept;
    NeutralKeyboardState& operator=(NeutralKeyboardState&&) = delete;
    ~NeutralKeyboardState() { restore(); }

    // The group in effect when typing began, and the one in effect now.
    int found_group() const { return _found.group; }
    int group() const { return _locked_group; }
    // Makes `group` the effective group (a group lock) when it is not already.
    void use_group(int group);
    // Puts the state back as it was found; once.
    void restore();

private:
    explicit NeutralKeyboardState(Display* display) : _display(display) {}

    Display* _display;
    XkbStateRec _found{};
    unsigned _cleared_locks = 0;
    int _locked_group = 0;
    std::vector<KeyCode> _released;
    bool _active = false;
};

}  // namespace wrenfold::platform
