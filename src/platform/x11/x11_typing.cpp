// Typing through the XTEST extension.
//
// Characters the keyboard map already has are pressed directly (with Shift for the second
// level). A character the map lacks has its keysym bound to one of the spare keycodes, those
// that carry no symbol at all; the spares are reused least-recently-used and put back to no
// symbol when the controller goes. Receivers re-read the keyboard map only when they get to
// the mapping notification, possibly after later remaps, so each remap is followed by a settle
// pause before its key is pressed, and a spare key is not rebound (or put back) right after
// it was pressed; without these Qt loses or garbles characters. The clipboard is never used:
// its contents belong to the user.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/typing.h"
#include "platform/x11/x11_display.h"

namespace wrenfold::platform {

namespace {

using namespace std::chrono_literals;

// Pause after each remap before its key is pressed. Every remap makes every X client fetch
// and compile the keyboard map again, and Qt decodes a key with whatever map it holds when it
// gets to the key: a receiver that falls behind decodes scratch keys with a stale map. 3 ms was
// enough on an idle machine; on a loaded one (six typing sessions beside a build, load 30 on 8
// cores) 20 ms still garbled characters and 30 ms kept every one exact.
constexpr auto REMAP_SETTLE = 30ms;
// A spare key is rebound, and at the end put back, only this long after it was last pressed,
// so a receiver that decodes late still finds the binding the key was typed with. A starved
// receiver (twelve typing sessions beside a build, load 27 on 8 cores) lagged more than 250 ms
// and decoded some scratch keys with a later binding or none; 500 ms kept every one exact.
// With 19 or so spare keys used least-recently-used the wait comes only when more distinct
// missing characters follow each other than there are spare keys.
constexpr auto REBIND_GUARD = 500ms;
// The Debian package that provides XTEST on the client side, named in the install hint.
constexpr const char* FACILITY_NAME = "libxtst6";
// Keysyms of the form 0x01000000 + code point stand for any Unicode character.
constexpr KeySym UNICODE_KEYSYM_BASE = 0x01000000;
constexpr KeySym LEGACY_EURO_KEYSYM = 0x20AC;

std::string code_point_text(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

// The keysym that types `c`, or NoSymbol when no key produces it.
KeySym keysym_for(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
            return XK_Return;
        case U'\t':
            return XK_Tab;
        case U'\b':
            return XK_BackSpace;
        case 0x1B:
            return XK_Escape;
        case 0x7F:
            return XK_Delete;
        default:
            break;
    }
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms
    if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return NoSymbol;            // other controls
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return NoSymbol;
    return UNICODE_KEYSYM_BASE | c;
}

// The form keysym_for() gives for the character a keymap entry produces, so that a layout
// carrying the Unicode or the legacy keysym of a character is found either way.
KeySym canonical_keysym(KeySym keysym) {
    if (keysym == LEGACY_EURO_KEYSYM) return UNICODE_KEYSYM_BASE | 0x20AC;
    if ((keysym & 0xFF000000) == UNICODE_KEYSYM_BASE) {
        const auto c = static_cast<char32_t>(keysym & 0x00FFFFFF);
        if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    }
    return keysym;
}

class X11KeyboardController final : public KeyboardController {
public:
    explicit X11KeyboardController(DisplayPtr display) : _display(std::move(display)) {
        _read_keyboard_map();
    }

    ~X11KeyboardController() override { _restore_spares(); }

    bool type(std::u32string_view text, std::string& error) override {
        XErrorTrap trap(_display.get());
        for (const char32_t c : text) {
            const KeySym keysym = keysym_for(c);
            if (keysym == NoSymbol) {
                error = "No key produces the character " + code_point_text(c);
                return false;
            }
            if (const auto direct = _direct.find(keysym); direct != _direct.end()) {
                _tap(direct->second.keycode, direct->second.shifted);
                continue;
            }
            Spare* spare = _bind(keysym, c, trap, error);
            if (!spare) return false;
            _tap(spare->keycode, false);
            spare->last_pressed = Clock::now();
        }
        if (auto failure = trap.check()) {
            error = *failure;
            return false;
        }
        return true;
    }

    std::size_t remap_count() const noexcept override { return _remaps; }

private:
    struct KeyBinding {
        KeyCode keycode;
        bool shifted;
    };
    using Clock = std::chrono::steady_clock;
    struct Spare {
        KeyCode keycode;
        KeySym bound = NoSymbol;
        std::uint64_t last_used = 0;
        Clock::time_point last_pressed{};
    };

    void _read_keyboard_map() {
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(_display.get(), &min_keycode, &max_keycode);
        int per_keycode = 0;
        KeySym* map = XGetKeyboardMapping(_display.get(), static_cast<KeyCode>(min_keycode),
                                          max_keycode - min_keycode + 1, &per_keycode);
        if (!map) return;
        const auto syms_of = [&](int keycode) {
            return map + (keycode - min_keycode) * per_keycode;
        };
        // First level one everywhere, then level two, so a character that some key makes
        // without Shift is never typed with it.
        for (int level = 0; level < std::min(per_keycode, 2); ++level) {
            for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
                const KeySym keysym = syms_of(keycode)[level];
                if (keysym == NoSymbol) continue;
                _direct.try_emplace(canonical_keysym(keysym),
                                    KeyBinding{static_cast<KeyCode>(keycode), level == 1});
            }
        }
        for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
            const KeySym* syms = syms_of(keycode);
            if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
                _spares.push_back(Spare{static_cast<KeyCode>(keycode)});
            }
        }
        XFree(map);
        _shift = XKeysymToKeycode(_display.get(), XK_Shift_L);
        if (_shift == 0) {
            // Without a Shift key the second level cannot be reached: bind those characters
            // to spare keys like any other.
            std::erase_if(_direct, [](const auto& entry) { return entry.second.shifted; });
        }
    }

    void _tap(KeyCode keycode, bool shifted) {
        Display* display = _display.get();
        if (shifted) XTestFakeKeyEvent(display, _shift, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display, _shift, False, CurrentTime);
    }

    // A spare key that produces `keysym`, bound now if no spare holds it yet.
    Spare* _bind(KeySym keysym, char32_t c, XErrorTrap& trap, std::string& error) {
        for (Spare& spare : _spares) {
            if (spare.bound == keysym) {
                spare.last_used = ++_clock;
                return &spare;
            }
        }
        if (_spares.empty()) {
            error = "The keyboard map has no free key to type the character " + code_point_text(c);
            return nullptr;
        }
        Spare& spare = *std::min_element(
            _spares.begin(), _spares.end(),
            [](const Spare& a, const Spare& b) { return a.last_used < b.last_used; });
        if (spare.bound != NoSymbol)
            std::this_thread::sleep_until(spare.last_pressed + REBIND_GUARD);
        // Both levels carry the keysym, so neither Shift nor Caps Lock changes what it types.
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(_display.get(), spare.keycode, 2, syms, 1);
        spare.bound = keysym;
        spare.last_used = ++_clock;
        ++_remaps;
        if (auto failure = trap.check()) {
            error = *failure;
            return nullptr;
        }
        std::this_thread::sleep_for(REMAP_SETTLE);
        return &spare;
    }

    void _restore_spares() {
        if (std::none_of(_spares.begin(), _spares.end(),
                         [](const Spare& s) { return s.bound != NoSymbol; })) {
            return;
        }
        XSync(_display.get(), False);
        Clock::time_point last_pressed{};
        for (const Spare& spare : _spares)
            last_pressed = std::max(last_pressed, spare.last_pressed);
        std::this_thread::sleep_until(last_pressed + REBIND_GUARD);
        XErrorTrap trap(_display.get());
        KeySym none[1] = {NoSymbol};
        for (Spare& spare : _spares) {
            if (spare.bound == NoSymbol) continue;
            XChangeKeyboardMapping(_display.get(), spare.keycode, 1, none, 1);
            spare.bound = NoSymbol;
        }
        // Nobody is left to tell about a failure here; the check only makes sure the server
        // has applied the restore before the connection closes.
        (void)trap.check();
    }

    DisplayPtr _display;
    std::unordered_map<KeySym, KeyBinding> _direct;
    std::vector<Spare> _spares;
    KeyCode _shift = 0;
    std::uint64_t _clock = 0;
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
    return std::make_unique<X11KeyboardFacility>(std::move(display));
}

}  // namespace wrenfold::platform
