#include "platform/x11/x11_keymap.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "platform/x11/x11_keysyms.h"

namespace wrenfold::platform {

namespace {

// The group of `keycode` that is in effect while the keyboard's effective group is `group`: a
// key with fewer groups brings it into range as its own group information says.
int key_group(XkbDescPtr xkb, KeyCode keycode, int group) {
    const int groups = XkbKeyNumGroups(xkb, keycode);
    if (group < groups) return group;
    const unsigned info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupInfo(info)) {
        case XkbClampIntoRange:
            return groups - 1;
        case XkbRedirectIntoRange: {
            const int target = XkbOutOfRangeGroupNumber(info);
            return target < groups ? target : 0;
        }
        default:
            return group % groups;
    }
}

// The level a key type gives for the real modifiers `mods`.
int level_for(const XkbKeyTypeRec& type, unsigned mods) {
    const unsigned relevant = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
        const XkbKTMapEntryRec& entry = type.map[i];
        if (entry.active && entry.mods.mask == relevant) return entry.level;
    }
    return 0;
}

// The fewest of the pressable modifier masks that select `level` of `type`, or nothing.
std::optional<unsigned> mods_for_level(const XkbKeyTypeRec& type, int level,
                                       const std::vector<std::pair<unsigned, KeyCode>>& pressable) {
    std::optional<unsigned> best;
    const std::size_t combinations = std::size_t{1} << std::min<std::size_t>(pressable.size(), 4);
    for (std::size_t subset = 0; subset < combinations; ++subset) {
        unsigned mods = 0;
        for (std::size_t i = 0; i < pressable.size() && i < 4; ++i) {
            if (subset & (std::size_t{1} << i)) mods |= pressable[i].first;
        }
        if (level_for(type, mods) != level) continue;
        if (!best || std::popcount(mods) < std::popcount(*best)) best = mods;
    }
    return best;
}

bool is_level_modifier(KeySym keysym) {
    return keysym == XK_Shift_L || keysym == XK_Shift_R || keysym == XK_ISO_Level3_Shift ||
           keysym == XK_ISO_Level5_Shift;
}

KeySym level_one(XkbDescPtr xkb, KeyCode keycode, int key_group_index) {
    return XkbKeyGroupWidth(xkb, keycode, key_group_index) > 0
               ? XkbKeySymEntry(xkb, keycode, 0, key_group_index)
               : NoSymbol;
}

}  // namespace

KeySym canonical_keysym(KeySym keysym) {
    // Keypad keys stay themselves: they are never used to type text (Num Lock and applications
    // give them other meanings).
    if (keysym >= XK_KP_Space && keysym <= XK_KP_Equal) return keysym;
    const std::uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
    if (c == 0) return keysym;
    const KeySym canonical = keysym_for(static_cast<char32_t>(c));
    return canonical != NoSymbol ? canonical : keysym;
}

std::optional<KeyboardLayout> KeyboardLayout::read(
    Display* display, const std::vector<std::pair<KeyCode, SpareSymbols>>& ours,
    std::string& error) {
    KeyboardLayout layout;
    layout._xkb.reset(XkbGetMap(
        display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbKeyActionsMask,
        XkbUseCoreKbd));
    if (!layout._xkb || !layout._xkb->map || !layout._xkb->server) {
        error = "Cannot read the keyboard map (XKB)";
        return std::nullopt;
    }
    XkbDescPtr xkb = layout._xkb.get();
    if (XkbGetControls(display, XkbAllControlsMask, xkb) != Success || !xkb->ctrls) {
        error = "Cannot read the keyboard controls (XKB)";
        return std::nullopt;
    }
    for (const auto& [keycode, symbols] : ours) {
        if (keycode >= xkb->min_key_code && keycode <= xkb->max_key_code &&
            std::any_of(symbols.begin(), symbols.end(), [](KeySym s) { return s != NoSymbol; }) &&
            layout.spare_symbols(keycode) == symbols) {
            layout._ours.push_back(keycode);
        }
    }
    layout._index();
    return layout;
}

void KeyboardLayout::_index() {
    XkbDescPtr xkb = _xkb.get();
    const int groups = std::clamp<int>(xkb->ctrls->num_groups, 1, XkbNumKbdGroups);
    const auto is_ours = [&](int keycode) {
        return std::find(_ours.begin(), _ours.end(), keycode) != _ours.end();
    };
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        const auto kc = static_cast<KeyCode>(keycode);
        if (is_ours(keycode) || (XkbKeyNumGroups(xkb, kc) == 0 && !XkbKeyHasActions(xkb, kc) &&
                                 xkb->map->modmap[keycode] == 0)) {
            _spares.push_back(kc);
        }
    }
    _strokes.assign(groups, {});
    _modifier_keys.assign(groups, {});
    for (int group = 0; group < groups; ++group) {
        auto& modifiers = _modifier_keys[group];
        for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            const auto kc = static_cast<KeyCode>(keycode);
            if (XkbKeyNumGroups(xkb, kc) == 0 || is_ours(keycode)) continue;
            const int kg = key_group(xkb, kc, group);
            if (!is_level_modifier(level_one(xkb, kc, kg))) continue;
            // What the key sets while held is its action's modifiers (or the modifier map's,
            // when the action says so); a key without an action has only the modifier map.
            unsigned mask = xkb->map->modmap[keycode];
            if (const XkbAction* action = XkbKeyActionEntry(xkb, kc, 0, kg)) {
                if (action->type != XkbSA_SetMods) continue;
                if (!(action->mods.flags & XkbSA_UseModMapMods)) mask = action->mods.mask;
            }
            if (mask == 0) continue;
            const bool known = std::any_of(modifiers.begin(), modifiers.end(),
                                           [&](const auto& entry) { return entry.first == mask; });
            if (!known) modifiers.emplace_back(mask, kc);
        }
        auto& strokes = _strokes[group];
        for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            const auto kc = static_cast<KeyCode>(keycode);
            if (XkbKeyNumGroups(xkb, kc) == 0 || is_ours(keycode)) continue;
            const int kg = key_group(xkb, kc, group);
            const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, kc, kg);
            const int levels = std::min<int>(type.num_levels, XkbKeyGroupWidth(xkb, kc, kg));
            for (int level = 0; level < levels; ++level) {
                const KeySym keysym = XkbKeySymEntry(xkb, kc, level, kg);
                if (keysym == NoSymbol) continue;
                const auto mods = mods_for_level(type, level, modifiers);
                if (!mods) continue;
                const KeyStroke stroke{kc, group, *mods};
                auto [it, inserted] = strokes.try_emplace(canonical_keysym(keysym), stroke);
                // Fewer modifiers win: a character some key makes alone is never typed with
                // Shift or AltGr.
                if (!inserted && std::popcount(*mods) < std::popcount(it->second.mods))
                    it->second = stroke;
            }
        }
    }
    _choose_spare_levels();
}

void KeyboardLayout::_choose_spare_levels() {
    XkbDescPtr xkb = _xkb.get();
    _spare_level_keys = {{}};
    // A modifier key usable for spare keys whatever the group: the same key sets the same
    // modifier in every group.
    const auto in_every_group = [&](KeySym keysym) -> std::optional<std::pair<unsigned, KeyCode>> {
        for (const auto& [mask, keycode] : _modifier_keys[0]) {
            if (level_one(xkb, keycode, 0) != keysym) continue;
            const bool everywhere = std::all_of(
                _modifier_keys.begin(), _modifier_keys.end(), [&](const auto& group_keys) {
                    return std::find(group_keys.begin(), group_keys.end(),
                                     std::pair{mask, keycode}) != group_keys.end();
                });
            if (everywhere) return std::pair{mask, keycode};
        }
        return std::nullopt;
    };
    auto shift = in_every_group(XK_Shift_L);
    if (!shift) shift = in_every_group(XK_Shift_R);
    if (!shift) return;
    _spare_level_keys.push_back({shift->second});
    _spare_type = XkbTwoLevelIndex;
    const auto third = in_every_group(XK_ISO_Level3_Shift);
    if (!third) return;
    // A type whose four levels are: nothing, Shift, the third-level modifier, both.
    const unsigned both = shift->first | third->first;
    for (int t = 0; t < xkb->map->num_types; ++t) {
        const XkbKeyTypeRec& type = xkb->map->types[t];
        if (type.num_levels != 4 || type.mods.mask != both) continue;
        if (level_for(type, 0) != 0 || level_for(type, shift->first) != 1 ||
            level_for(type, third->first) != 2 || level_for(type, both) != 3)
            continue;
        _spare_type = t;
        _spare_level_keys.push_back({third->second});
        _spare_level_keys.push_back({shift->second, third->second});
        return;
    }
}

const KeyStroke* KeyboardLayout::find(KeySym keysym, int group) const {
    if (group < 0 || group >= group_count()) return nullptr;
    const auto& strokes = _strokes[group];
    const auto it = strokes.find(keysym);
    return it == strokes.end() ? nullptr : &it->second;
}

bool KeyboardLayout::modifier_keys(unsigned mods, int group, std::vector<KeyCode>& keys) const {
    keys.clear();
    if (mods == 0) return true;
    if (group < 0 || group >= group_count()) return false;
    unsigned covered = 0;
    for (const auto& [mask, keycode] : _modifier_keys[group]) {
        if ((mask & mods) == mask && (covered & mask) == 0) {
            keys.push_back(keycode);
            covered |= mask;
        }
    }
    return covered == mods;
}

bool KeyboardLayout::is_state_key(KeyCode keycode) const {
    XkbDescPtr xkb = _xkb.get();
    if (keycode < xkb->min_key_code || keycode > xkb->max_key_code) return false;
    if (XkbKeyNumGroups(xkb, keycode) == 0) return xkb->map->modmap[keycode] != 0;
    if (const XkbAction* action = XkbKeyActionEntry(xkb, keycode, 0, 0)) {
        switch (action->type) {
            case XkbSA_SetMods:
            case XkbSA_LatchMods:
            case XkbSA_SetGroup:
            case XkbSA_LatchGroup:
                return true;
            default:
                return false;  // lock keys, and keys that do something else
        }
    }
    return xkb->map->modmap[keycode] != 0;
}

SpareSymbols KeyboardLayout::spare_symbols(KeyCode keycode) const {
    XkbDescPtr xkb = _xkb.get();
    SpareSymbols symbols{};
    if (XkbKeyNumGroups(xkb, keycode) != 1) return symbols;
    const int width = XkbKeyGroupWidth(xkb, keycode, 0);
    for (int level = 0; level < MAX_SPARE_LEVELS && level < width; ++level)
        symbols[level] = XkbKeySymEntry(xkb, keycode, level, 0);
    return symbols;
}

bool KeyboardLayout::write_spare_keys(Display* display, const std::vector<SpareKeyChange>& changes,
                                      std::string& error) {
    if (changes.empty()) return true;
    KeyCode first = changes.front().keycode;
    KeyCode last = first;
    for (const SpareKeyChange& change : changes) {
        first = std::min(first, change.keycode);
        last = std::max(last, change.keycode);
    }
    // The keys in between are sent back as the server holds them now, not as they were when
    // typing began (a new keymap may have come meanwhile).
    XkbDescOwner now(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!now || !now->map) {
        error = "Cannot read the keyboard map (XKB)";
        return false;
    }
    const int width = std::max(1, spare_levels());
    for (XkbDescPtr xkb : {now.get(), _xkb.get()}) {
        for (const SpareKeyChange& change : changes) {
            const bool bind = std::any_of(change.symbols.begin(), change.symbols.end(),
                                          [](KeySym s) { return s != NoSymbol; });
            KeySym* syms = XkbResizeKeySyms(xkb, change.keycode, bind ? width : 0);
            if (bind && !syms) {
                error = "Cannot bind a spare key (out of memory)";
                return false;
            }
            XkbSymMapRec& map = xkb->map->key_sym_map[change.keycode];
            // One group whose levels the spare-level modifiers choose, always with the same
            // type, so no other modifier and no group changes what the key types.
            map.kt_index[0] = static_cast<unsigned char>(bind ? _spare_type : XkbOneLevelIndex);
            map.group_info = XkbSetNumGroups(0, bind ? 1 : 0);
            map.width = static_cast<unsigned char>(bind ? width : 0);
            for (int level = 0; bind && level < width; ++level) syms[level] = change.symbols[level];
        }
    }
    XkbMapChangesRec request{};
    request.changed = XkbKeySymsMask;
    request.first_key_sym = first;
    request.num_key_syms = static_cast<unsigned char>(last - first + 1);
    if (!XkbChangeMap(display, now.get(), &request)) {
        error = "Cannot change the keyboard map (XKB)";
        return false;
    }
    return true;
}

}  // namespace wrenfold::platform
