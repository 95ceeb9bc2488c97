// Typing through the XTEST extension.
//
// Characters are looked up in the layout group in effect when typing starts; a character only
// another group of the user's keymap holds is typed with that group locked, and the user's
// group comes back at the end. Modifiers held, locked or latched are neutralised for the
// session and restored after it (x11_keyboard_state.h), so Caps Lock or a Shift held by
// another program never changes what arrives.
//
// A character no group has is typed through a spare key (a keycode that carries nothing)
// bound to it for a while. Receivers re-read the keyboard map only when they get to the
// mapping notification, possibly long after later changes, so the spare keys are planned over
// the whole text (spare_key_plan.h): few keymap changes, each followed by a settle pause, and
// no key rebound while a lagging receiver may still decode an earlier press of it. The spare
// keys are put back after the session, without holding up its end (x11_spare_keys.h).
//
// The clipboard is never used: its contents belong to the user.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/typing.h"
#include "platform/x11/spare_key_plan.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keyboard_state.h"
#include "platform/x11/x11_keymap.h"
#include "platform/x11/x11_keysyms.h"
#include "platform/x11/x11_spare_keys.h"
#include "platform/x11/x11_typing_guard.h"

namespace wrenfold::platform {

namespace {

using namespace std::chrono_literals;

// Pause after each keymap change before its keys are pressed. Every change makes every X
// client fetch and compile the keyboard map again. 3 ms was enough on an idle machine; on a
// loaded one (six typing sessions beside a build, load 30 on 8 cores) 20 ms still garbled
// characters and 30 ms kept every one exact.
constexpr auto REMAP_SETTLE = 30ms;
// A spare key is rebound, and at the end put back, only this long after a receiver can have
// got to its last press, so a receiver that decodes late still finds the binding the key was
// typed with. A starved receiver (twelve typing sessions beside a build, load 27 on 8 cores)
// lagged more than 250 ms and decoded some spare keys with a later binding or none; 500 ms
// kept every one exact.
constexpr auto REBIND_GUARD = 500ms;
// The pace at which even a slow receiver decodes keys: a Qt text field in its own process,
// laying out one long paragraph again at every key, took 0.25 s for 1,000 characters and 4.8 s
// for 5,000 on a loaded machine (load 27 on 8 cores). Text the keymap has goes out far faster;
// a receiver still working through it gets to a spare key's press that much later, and the
// rebind guard counts from then.
constexpr auto RECEIVER_TIME_PER_KEY = std::chrono::microseconds(1000);
// How long a session waits for another one of this process to give the spare keys back.
constexpr auto SPARE_KEYS_WAIT = 60s;
// The Debian package that provides XTEST on the client side, named in the install hint.
constexpr const char* FACILITY_NAME = "libxtst6";

std::string code_point_text(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

// Runs `action` when the scope ends.
struct OnExit {
    std::function<void()> action;
    ~OnExit() { action(); }
};

// Gives the spare keys back to the keeper however the session ends.
class HeldSpareKeys {
public:
    explicit HeldSpareKeys(SpareKeys keys) : keys(std::move(keys)) {}
    ~HeldSpareKeys() { SpareKeyKeeper::instance().give_back(std::move(keys)); }
    HeldSpareKeys(const HeldSpareKeys&) = delete;
    HeldSpareKeys& operator=(const HeldSpareKeys&) = delete;
    SpareKeys keys;
};

class X11KeyboardController final : public KeyboardController {
public:
    explicit X11KeyboardController(DisplayPtr display) : _display(std::move(display)) {}
    // Closing a connection waits for the server; typing has answered by then.
    ~X11KeyboardController() override {
        SpareKeyKeeper::instance().close_later(std::move(_display));
    }

    bool type(std::u32string_view text, std::string& error) override {
        if (text.empty()) return true;
        Display* display = _display.get();
        std::vector<KeySym> keysyms;
        keysyms.reserve(text.size());
        for (const char32_t c : text) {
            keysyms.push_back(keysym_for(c));
            if (keysyms.back() == NoSymbol) {
                error = "No key produces the character " + code_point_text(c);
                return false;
            }
        }
        XErrorTrap trap(display);
        typing_guard::Session guard(display);
        auto taken = SpareKeyKeeper::instance().take(SPARE_KEYS_WAIT);
        if (!taken) {
            error = "Another typing session keeps the spare keys";
            return false;
        }
        HeldSpareKeys held(std::move(*taken));
        std::vector<std::pair<KeyCode, SpareSymbols>> ours;
        for (const BoundSpareKey& key : held.keys.keys) ours.emplace_back(key.keycode, key.symbols);
        auto layout = KeyboardLayout::read(display, ours, error);
        if (!layout) return false;
        auto state = NeutralKeyboardState::begin(display, *layout, error);
        if (!state) return false;

        const bool ok = _type(keysyms, text, *layout, *state, held.keys, error);
        state->restore();
        const auto failure = trap.check();  // a sync: the server has handled every key
        guard.end();
        if (failure) {
            if (ok) error = *failure;
            return false;
        }
        return ok;
    }

    std::size_t remap_count() const noexcept override { return _remaps; }

private:
    bool _type(const std::vector<KeySym>& keysyms, std::u32string_view text, KeyboardLayout& layout,
               NeutralKeyboardState& state, SpareKeys& spare, std::string& error) {
        const int groups = layout.group_count();
        const auto in_any_group = [&](KeySym keysym) {
            for (int g = 0; g < groups; ++g) {
                if (layout.find(keysym, g)) return true;
            }
            return false;
        };
        std::vector<std::uint32_t> needs_spare(keysyms.size(), 0);
        for (std::size_t i = 0; i < keysyms.size(); ++i) {
            if (!in_any_group(keysyms[i])) needs_spare[i] = static_cast<std::uint32_t>(keysyms[i]);
        }

        // Slots: every level of every spare key of the layout.
        const int levels = layout.spare_levels();
        std::vector<BoundSpareKey> keys;
        for (const KeyCode keycode : layout.spare_keycodes()) {
            const auto known = std::find_if(spare.keys.begin(), spare.keys.end(),
                                            [&](const auto& k) { return k.keycode == keycode; });
            BoundSpareKey key{keycode, {}, {}};
            if (known != spare.keys.end() && layout.spare_symbols(keycode) == known->symbols)
                key = *known;
            keys.push_back(key);
        }
        std::vector<SpareSlot> slots;
        for (const BoundSpareKey& key : keys) {
            for (int level = 0; level < levels; ++level)
                slots.push_back(
                    {static_cast<std::uint32_t>(key.symbols[level]), key.free_at[level]});
        }
        SparePlanner planner(std::move(needs_spare), std::move(slots));
        // However typing ends below, the keeper learns what the keys hold.
        const OnExit record{[&] {
            spare.keys.clear();
            for (std::size_t k = 0; k < keys.size(); ++k) {
                BoundSpareKey key = keys[k];
                for (int level = 0; level < levels; ++level) {
                    const SpareSlot& slot = planner.slots()[k * levels + level];
                    key.symbols[level] = slot.symbol;
                    key.free_at[level] = slot.free_at;
                }
                if (std::any_of(key.symbols.begin(), key.symbols.end(),
                                [](KeySym s) { return s != NoSymbol; }))
                    spare.keys.push_back(key);
            }
        }};

        auto& caught_up = spare.receivers_caught_up;
        const auto sent_one = [&] {
            caught_up = std::max(caught_up, SpareClock::now()) + RECEIVER_TIME_PER_KEY;
        };
        for (std::size_t i = 0; i < keysyms.size(); ++i) {
            const KeySym keysym = keysyms[i];
            const KeyStroke* stroke = layout.find(keysym, state.group());
            if (!stroke && in_any_group(keysym)) {
                const int group = _best_group(keysyms, i, layout, state.found_group());
                state.use_group(group);
                stroke = layout.find(keysym, group);
            }
            if (stroke) {
                if (!_press(*stroke, layout, error)) return false;
                sent_one();
                continue;
            }
            auto slot = planner.slot_for(i);
            if (!slot) {
                if (!_change_keymap(planner, i, keys, levels, layout, error)) {
                    if (error.empty())
                        error = "The keyboard map has no free key to type the character " +
                                code_point_text(text[i]);
                    return false;
                }
                slot = planner.slot_for(i);
            }
            _tap(keys[*slot / levels].keycode, layout.spare_level_keys(*slot % levels));
            sent_one();
            planner.typed(i, *slot, caught_up + REBIND_GUARD);
        }
        return true;
    }

    // The group to switch to for the character at `i`: among the groups that have it, the one
    // that types the most of the characters that follow without another switch.
    static int _best_group(const std::vector<KeySym>& keysyms, std::size_t i,
                           const KeyboardLayout& layout, int preferred) {
        constexpr std::size_t HORIZON = 64;
        int best = -1;
        std::size_t best_run = 0;
        for (int group = 0; group < layout.group_count(); ++group) {
            if (!layout.find(keysyms[i], group)) continue;
            std::size_t run = 0;
            while (i + run < keysyms.size() && run < HORIZON &&
                   layout.find(keysyms[i + run], group))
                ++run;
            if (best < 0 || run > best_run || (run == best_run && group == preferred)) {
                best = group;
                best_run = run;
            }
        }
        return best;
    }

    bool _press(const KeyStroke& stroke, const KeyboardLayout& layout, std::string& error) {
        if (!layout.modifier_keys(stroke.mods, stroke.group, _modifiers)) {
            error = "No key holds the modifiers the layout needs";
            return false;
        }
        _tap(stroke.keycode, _modifiers);
        return true;
    }

    void _tap(KeyCode keycode, const std::vector<KeyCode>& modifiers) {
        Display* display = _display.get();
        for (const KeyCode m : modifiers) XTestFakeKeyEvent(display, m, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
            XTestFakeKeyEvent(display, *m, False, CurrentTime);
    }

    // One keymap change that binds the character at `i` and those planned with it.
    bool _change_keymap(SparePlanner& planner, std::size_t i,
                        const std::vector<BoundSpareKey>& keys, int levels, KeyboardLayout& layout,
                        std::string& error) {
        Display* display = _display.get();
        XFlush(display);
        const auto batch = planner.plan(i, SpareClock::now(), REMAP_SETTLE);
        if (batch.bindings.empty()) return false;
        std::this_thread::sleep_until(batch.not_before);
        planner.apply(batch);
        std::vector<SpareKeyChange> changes;
        for (const auto& binding : batch.bindings) {
            const std::size_t k = binding.slot / levels;
            if (std::any_of(changes.begin(), changes.end(),
                            [&](const auto& c) { return c.keycode == keys[k].keycode; }))
                continue;
            SpareKeyChange change{keys[k].keycode, {}};
            for (int level = 0; level < levels; ++level)
                change.symbols[level] = planner.slots()[k * levels + level].symbol;
            changes.push_back(change);
        }
        if (!layout.write_spare_keys(display, changes, error)) return false;
        // A receiver that gets to the mapping notification late fetches the keyboard state
        // along with the map, as it is by then (Shift held for a later capital, another group
        // locked). A latch set and cleared right away sends the state as it is now, which such
        // a receiver applies before the keys that follow.
        XkbLatchModifiers(display, XkbUseCoreKbd, ShiftMask, ShiftMask);
        XkbLatchModifiers(display, XkbUseCoreKbd, ShiftMask, 0);
        XFlush(display);
        ++_remaps;
        std::this_thread::sleep_for(REMAP_SETTLE);
        return true;
    }

    DisplayPtr _display;
    std::vector<KeyCode> _modifiers;
    std::size_t _remaps = 0;
};

class X11KeyboardFacility final : public KeyboardFacility {
public:
    explicit X11KeyboardFacility(DisplayPtr display) : _display(std::move(display)) {}

    std::string unavailable_reason() const override { return {}; }
    std::string name() const override { return FACILITY_NAME; }

    std::unique_ptr<KeyboardController> make_controller(std::string& error) override {
        // The first controller takes the connection the probe opened; later ones open their own.
        DisplayPtr display = std::move(_display);
        if (!display) display.reset(XOpenDisplay(nullptr));
        if (!display) {
            error = "Cannot open the X display";
            return nullptr;
        }
        return std::make_unique<X11KeyboardController>(std::move(display));
    }

private:
    DisplayPtr _display;
};

}  // namespace

std::unique_ptr<KeyboardFacility> create_keyboard_facility() {
    const char* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) {
        return create_unavailable_keyboard_facility(
            FACILITY_NAME, "No X display to type into: DISPLAY is not set");
    }
    // A connection of its own: typing never shares the toolkit's, and a worker thread can use it.
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        return create_unavailable_keyboard_facility(
            FACILITY_NAME, std::string("Cannot open the X display \"") + display_name + "\"");
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
        return create_unavailable_keyboard_facility(
            FACILITY_NAME,
            std::string("The X display \"") + display_name + "\" lacks the XTEST extension");
    }
    int opcode = 0;
    int xkb_event = 0;
    int xkb_error = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &xkb_event, &xkb_error, &major, &minor)) {
        return create_unavailable_keyboard_facility(
            FACILITY_NAME,
            std::string("The X display \"") + display_name + "\" lacks the XKEYBOARD extension");
    }
    return std::make_unique<X11KeyboardFacility>(std::move(display));
}

}  // namespace wrenfold::platform
