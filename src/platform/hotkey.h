// Global hotkey observation and the pointer position.
//
// A chord text names one key combination, parts joined by "+": "<ctrl>", "<alt>", "<shift>"
// (left and right keys count alike), "<N>" with N a decimal Windows virtual-key code
// ("<120>" is F9), or a single character standing for the key that types it, in either case
// ("r", "5"). Exactly one part must be a key that is not a modifier; no part may repeat.
// Examples: "<120>", "<ctrl>+r", "<ctrl>+<alt>+<shift>+<123>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::platform {

enum Modifier : unsigned { MODIFIER_CTRL = 1u, MODIFIER_ALT = 2u, MODIFIER_SHIFT = 4u };

struct HotkeyChord {
    unsigned modifiers = 0;         // Modifier bits
    std::uint32_t virtual_key = 0;  // Windows virtual-key code of the main key
    char32_t character = 0;         // set instead of virtual_key for a character key (lower case)
    bool operator==(const HotkeyChord&) const = default;
};

// Parses a chord text; on failure returns nothing and puts the reason into `error`.
std::optional<HotkeyChord> parse_chord_text(std::string_view text, std::string& error);

// The virtual-key code of a character key where the key is the same on every layout
// (a-z, 0-9), else 0.
std::uint32_t virtual_key_of_character(char32_t character);

// A started listener calls its handler on a thread of its own (never the caller's) once each
// time its chord becomes complete: the last key of it goes down while the others are held.
// Held keys (auto-repeat) do not call it again; a release and a new press do. Extra modifiers
// held besides the chord's own keep it from completing. Keys are only observed: every key
// still reaches the focused application.
class KeyboardListener {
public:
    virtual ~KeyboardListener() = default;
    // Once. False with the reason in `error` when the keyboard cannot be watched.
    virtual bool start(std::string& error) = 0;
    // Once it has returned, no handler call comes any more. False with the reason when the
    // listener could not be stopped. Safe to call when never started, or twice.
    virtual bool stop(std::string& error) = 0;
};

struct PointerPosition {
    int x = 0;
    int y = 0;
};

class HotkeyFacility {
public:
    virtual ~HotkeyFacility() = default;
    // A listener for one chord; nullptr and the reason in `error` when the chord text is
    // unreadable or has no key here.
    virtual std::unique_ptr<KeyboardListener> build_listener(std::string_view chord_text,
                                                             std::function<void()> handler,
                                                             std::string& error) = 0;
    // The pointer's screen position in physical pixels, as the system reports it; nothing
    // when it cannot be read. Safe to call from any thread.
    virtual std::optional<PointerPosition> pointer_position() = 0;
    // Empty when global hotkeys work here, else why they do not.
    virtual std::string unavailable_reason() const = 0;
};

// The native facility of this build, or an honest "not available" one when there is no
// display to watch.
std::unique_ptr<HotkeyFacility> create_hotkey_facility();

// The facility that reports `reason` for every listener it is asked for.
std::unique_ptr<HotkeyFacility> create_unavailable_hotkey_facility(std::string reason);

}  // namespace wrenfold::platform
