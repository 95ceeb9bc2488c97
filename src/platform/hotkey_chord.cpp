/*
 * Holds the platform-neutral half of hotkeys: parsing chord texts into HotkeyChord, the
 * ChordTracker state machine that platform listeners feed with classified key events, and the
 * facility that refuses every listener with a fixed reason.
 */
#include <vector>

#include "platform/chord_tracker.h"
#include "platform/hotkey.h"

namespace wrenfold::platform {

namespace {

// MAIN and OTHER map to 0, so neither counts as a held modifier.
unsigned modifier_of(KeyRole role) {
    switch (role) {
        case KeyRole::CTRL_LEFT:
        case KeyRole::CTRL_RIGHT:
            return MODIFIER_CTRL;
        case KeyRole::ALT_LEFT:
        case KeyRole::ALT_RIGHT:
            return MODIFIER_ALT;
        case KeyRole::SHIFT_LEFT:
        case KeyRole::SHIFT_RIGHT:
            return MODIFIER_SHIFT;
        default:
            return 0;
    }
}

class UnavailableHotkeyFacility final : public HotkeyFacility {
public:
    explicit UnavailableHotkeyFacility(std::string reason) : reason_(std::move(reason)) {}
    std::unique_ptr<KeyboardListener> build_listener(std::string_view, std::function<void()>,
                                                     std::string& error) override {
        error = reason_;
        return nullptr;
    }
    std::optional<PointerPosition> pointer_position() override { return std::nullopt; }
    std::string unavailable_reason() const override { return reason_; }

private:
    std::string reason_;
};

}  // namespace

// Visits only the six modifier roles before MAIN. Left and right keys share a bit, so holding both
// Ctrl keys gives just MODIFIER_CTRL.
unsigned ChordTracker::held_modifiers() const {
    unsigned held = 0;
    for (int i = 0; i < static_cast<int>(KeyRole::MAIN); ++i) {
        if (down_[i]) held |= modifier_of(static_cast<KeyRole>(i));
    }
    return held;
}

bool ChordTracker::on_key(KeyRole role, bool pressed) {
    // OTHER is not tracked, because its index lies past the end of down_.
    if (role == KeyRole::OTHER) return false;
    const int index = static_cast<int>(role);
    const bool was_down = down_[index];
    down_[index] = pressed;
    if (!pressed) {
        // Releasing a key of the chord re-arms it; releasing a foreign modifier changes
        // nothing about what already fired.
        if (was_down && (role == KeyRole::MAIN || (modifier_of(role) & modifiers_) != 0))
            fired_ = false;
        return false;
    }
    if (was_down || fired_) return false;  // auto-repeat, or already fired for this hold
    // A foreign modifier is still recorded as down above, so while it is held the held set differs
    // and the chord cannot complete.
    if (role != KeyRole::MAIN && (modifier_of(role) & modifiers_) == 0) return false;
    // The chord fires on whichever of its keys goes down last. For "<ctrl>+r" (modifiers 1),
    // pressing Ctrl fails here because R is not down, and pressing R then succeeds. With Shift
    // also held the set is 5, not 1, so it does not fire.
    if (!down_[static_cast<int>(KeyRole::MAIN)] || held_modifiers() != modifiers_) return false;
    fired_ = true;
    return true;
}

// Virtual-key codes of letters and digits equal the ASCII upper-case letters and digits: 'r' gives
// 0x41 + 17 = 0x52.
std::uint32_t virtual_key_of_character(char32_t c) {
    if (c >= U'a' && c <= U'z') return 0x41 + (c - U'a');
    if (c >= U'A' && c <= U'Z') return 0x41 + (c - U'A');
    if (c >= U'0' && c <= U'9') return 0x30 + (c - U'0');
    return 0;
}

// Splitting keeps empty pieces, so "<ctrl>+" yields an empty part that is rejected below, and '+'
// itself can never be a key.
std::optional<HotkeyChord> parse_chord_text(std::string_view text, std::string& error) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t plus = text.find('+', begin);
        parts.push_back(text.substr(
            begin, plus == std::string_view::npos ? std::string_view::npos : plus - begin));
        if (plus == std::string_view::npos) break;
        begin = plus + 1;
    }
    HotkeyChord chord;
    bool have_key = false;
    for (std::string_view part : parts) {
        const std::string shown = "'" + std::string(part) + "'";
        unsigned modifier = 0;
        if (part == "<ctrl>")
            modifier = MODIFIER_CTRL;
        else if (part == "<alt>")
            modifier = MODIFIER_ALT;
        else if (part == "<shift>")
            modifier = MODIFIER_SHIFT;
        if (modifier != 0) {
            if (chord.modifiers & modifier) {
                error = "Chord part " + shown + " occurs twice";
                return std::nullopt;
            }
            chord.modifiers |= modifier;
            continue;
        }
        if (have_key) {
            error = "Chord has more than one key: " + std::string(text);
            return std::nullopt;
        }
        if (part.size() >= 3 && part.front() == '<' && part.back() == '>') {
            std::uint32_t code = 0;
            for (char c : part.substr(1, part.size() - 2)) {
                // Checking before the multiply keeps code from overflowing on long digit strings;
                // the range 1 to 254 is enforced after the loop. "<120>" gives 120.
                if (c < '0' || c > '9' || code > 0xFFFF) {
                    error = "Unknown chord part " + shown;
                    return std::nullopt;
                }
                code = code * 10 + static_cast<std::uint32_t>(c - '0');
            }
            if (code == 0 || code > 0xFE) {
                error = "Virtual-key code out of range in " + shown;
                return std::nullopt;
            }
            chord.virtual_key = code;
        } else if (part.size() == 1 && static_cast<unsigned char>(part[0]) > 0x20 &&
                   static_cast<unsigned char>(part[0]) < 0x7F) {
            // Only printable ASCII other than space gets here. Upper case is folded, so "R" and
            // "r" make equal chords.
            char c = part[0];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            chord.character = static_cast<char32_t>(c);
        } else {
            error = "Unknown chord part " + shown;
            return std::nullopt;
        }
        have_key = true;
    }
    // A chord made only of modifiers is rejected.
    if (!have_key) {
        error = "Chord has no key: " + std::string(text);
        return std::nullopt;
    }
    return chord;
}

std::unique_ptr<HotkeyFacility> create_unavailable_hotkey_facility(std::string reason) {
    return std::make_unique<UnavailableHotkeyFacility>(std::move(reason));
}

}  // namespace wrenfold::platform
