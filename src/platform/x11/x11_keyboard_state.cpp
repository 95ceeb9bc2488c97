#include "platform/x11/x11_keyboard_state.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <utility>

namespace wrenfold::platform {

namespace {

bool is_down(const char (&keys)[32], KeyCode keycode) {
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

}  // namespace

std::optional<NeutralKeyboardState> NeutralKeyboardState::begin(Display* display,
                                                                const KeyboardLayout& layout,
                                                                std::string& error) {
    NeutralKeyboardState state(display);
    if (XkbGetState(display, XkbUseCoreKbd, &state._found) != Success) {
        error = "Cannot read the keyboard state (XKB)";
        return std::nullopt;
    }
    state._active = true;
    state._locked_group = state._found.locked_group;

    // Modifier and group keys held down: released now, pressed again at the end. Only those
    // the release really let go of are pressed again, so a key this client cannot release (one
    // held on a physical keyboard) is never left pressed by it.
    char held[32] = {};
    XQueryKeymap(display, held);
    std::vector<KeyCode> candidates;
    for (int keycode = 8; keycode < 256; ++keycode) {
        const auto kc = static_cast<KeyCode>(keycode);
        if (is_down(held, kc) && layout.is_state_key(kc)) {
            XTestFakeKeyEvent(display, kc, False, CurrentTime);
            candidates.push_back(kc);
        }
    }
    if (!candidates.empty()) {
        char after[32] = {};
        XQueryKeymap(display, after);  // a round trip: the releases have been processed
        for (const KeyCode kc : candidates) {
            if (!is_down(after, kc)) state._released.push_back(kc);
        }
    }

    // Locks: everything but Num Lock, which only concerns the keypad (never used for text) and
    // whose light the user would see flicker.
    const unsigned num_lock = XkbKeysymToModifiers(display, XK_Num_Lock);
    state._cleared_locks = state._found.locked_mods & ~num_lock;
    if (state._cleared_locks) XkbLockModifiers(display, XkbUseCoreKbd, state._cleared_locks, 0);
    if (state._found.latched_mods)
        XkbLatchModifiers(display, XkbUseCoreKbd, state._found.latched_mods, 0);
    if (state._found.latched_group) XkbLatchGroup(display, XkbUseCoreKbd, 0);
    // The group found stays in effect, now as a lock alone (a held group key was released).
    state.use_group(state._found.group);
    return state;
}

NeutralKeyboardState::NeutralKeyboardState(NeutralKeyboardState&& other) noexcept
    : _display(other._display),
      _found(other._found),
      _cleared_locks(other._cleared_locks),
      _locked_group(other._locked_group),
      _released(std::move(other._released)),
      _active(std::exchange(other._active, false)) {}

void NeutralKeyboardState::use_group(int group) {
    if (group == _locked_group) return;
    XkbLockGroup(_display, XkbUseCoreKbd, static_cast<unsigned>(group));
    _locked_group = group;
}

void NeutralKeyboardState::restore() {
    if (!_active) return;
    _active = false;
    if (_locked_group != _found.locked_group) {
        XkbLockGroup(_display, XkbUseCoreKbd, static_cast<unsigned>(_found.locked_group));
        _locked_group = _found.locked_group;
    }
    if (_cleared_locks) {
        XkbLockModifiers(_display, XkbUseCoreKbd, _cleared_locks,
                         _found.locked_mods & _cleared_locks);
    }
    if (_found.latched_mods) {
        XkbLatchModifiers(_display, XkbUseCoreKbd, _found.latched_mods, _found.latched_mods);
    }
    if (_found.latched_group) {
        XkbLatchGroup(_display, XkbUseCoreKbd, static_cast<unsigned>(_found.latched_group));
    }
    for (const KeyCode kc : _released) XTestFakeKeyEvent(_display, kc, True, CurrentTime);
}

}  // namespace wrenfold::platform
