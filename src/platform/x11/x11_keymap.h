// The keyboard as XKB describes it, read for one typing session: which key, group and
// modifiers type each keysym, which keys set the modifiers that choose a level, and which
// keycodes carry nothing at all and may be bound to characters for a while (spare keys).
#pragma once

#include <X11/XKBlib.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wrenfold::platform {

struct XkbDescDeleter {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};
using XkbDescOwner = std::unique_ptr<XkbDescRec, XkbDescDeleter>;

// One way to type a keysym: press `keycode` while `group` is the effective group and exactly
// the real modifiers `mods` are held.
struct KeyStroke {
    KeyCode keycode = 0;
    int group = 0;
    unsigned mods = 0;
};

// What a spare key carries: the keysyms of its levels (NoSymbol: the level is unused).
inline constexpr int MAX_SPARE_LEVELS = 4;
using SpareSymbols = std::array<KeySym, MAX_SPARE_LEVELS>;

struct SpareKeyChange {
    KeyCode keycode = 0;
    SpareSymbols symbols{};  // both NoSymbol: the key goes back to carrying nothing
};

class KeyboardLayout {
public:
    // Reads the core keyboard's map. `ours` names keycodes this process bound to characters
    // earlier with the symbols given: such a key still holding exactly those is a spare key, not
    // part of the layout. Nothing, with the reason in `error`, when XKB cannot be read.
    static std::optional<KeyboardLayout> read(
        Display* display, const std::vector<std::pair<KeyCode, SpareSymbols>>& ours,
        std::string& error);

    int group_count() const { return static_cast<int>(_strokes.size()); }
    // How `keysym` is typed while `group` is in effect; nullptr when no key of that group has it.
    const KeyStroke* find(KeySym keysym, int group) const;
    // The keys to hold down for the real modifiers `mods` while `group` is in effect; false when
    // some modifier has no such key.
    bool modifier_keys(unsigned mods, int group, std::vector<KeyCode>& keys) const;
    // Keycodes free for binding: no symbol, no action, no modifier (or bound by us, see read()).
    const std::vector<KeyCode>& spare_keycodes() const { return _spares; }
    // How many levels a spare key offers: 4 when the keymap has a four-level type and keys for
    // Shift and the third level (AltGr), 2 with Shift alone, else 1.
    int spare_levels() const { return static_cast<int>(_spare_level_keys.size()); }
    // The modifier keys to hold for one level of a spare key, in every group.
    const std::vector<KeyCode>& spare_level_keys(int level) const {
        return _spare_level_keys[level];
    }
    // Keys that change the modifier or group state while held (Shift, Ctrl, AltGr...), as
    // opposed to lock keys.
    bool is_state_key(KeyCode keycode) const;

    // Binds spare keys in one keymap change (a key whose symbols are all NoSymbol goes back to
    // carrying nothing). The range between the first and the last key is
    // sent as this description holds it, so keys in between stay exactly as they are.
    bool write_spare_keys(Display* display, const std::vector<SpareKeyChange>& changes,
                          std::string& error);
    // The symbols a spare key holds in this description.
    SpareSymbols spare_symbols(KeyCode keycode) const;

private:
    KeyboardLayout() = default;
    void _index();
    void _choose_spare_levels();

    XkbDescOwner _xkb;
    std::vector<KeyCode> _ours;
    // Per group: keysym to the preferred stroke.
    std::vector<std::unordered_map<KeySym, KeyStroke>> _strokes;
    // Per group: (real modifier mask, key that sets it while held).
    std::vector<std::vector<std::pair<unsigned, KeyCode>>> _modifier_keys;
    std::vector<KeyCode> _spares;
    std::vector<std::vector<KeyCode>> _spare_level_keys;
    int _spare_type = XkbOneLevelIndex;
};

// The form a keysym takes when it stands for a character, so that a layout carrying the
// Unicode or the legacy keysym of that character is found either way.
KeySym canonical_keysym(KeySym keysym);

}  // namespace wrenfold::platform
