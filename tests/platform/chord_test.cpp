/*
 * Tests the chord logic apart from any display. parse_chord_text turns text into a HotkeyChord or
 * fills an error. ChordTracker turns a stream of presses and releases, each already reduced to a
 * KeyRole, into single activations. Each case table drives a fresh object and labels failures with
 * the case text or name and the step index. The tracker is expected to fire only on the event that
 * completes the chord with exactly its modifiers held, not again while the main key repeats, and
 * to drop modifiers whose release it never saw once forget_released_modifiers is given the
 * system's key state.
 */
#include <gtest/gtest.h>

#include "platform/chord_tracker.h"
#include "platform/hotkey.h"

using namespace wrenfold::platform;

TEST(ChordText, ReadableAndUnreadableChords) {
    struct Case {
        const char* text;
        bool readable;
        // In each expected chord the first value is the modifier mask, the second the number from
        // a <n> key, and the third the character. '<ctrl>+R' expects lowercase 'r', so letters are
        // folded.
        HotkeyChord chord;
    } cases[] = {
        {"<120>", true, {0, 120, 0}},
        {"<ctrl>+r", true, {MODIFIER_CTRL, 0, U'r'}},
        {"<ctrl>+R", true, {MODIFIER_CTRL, 0, U'r'}},
        {"<alt>+<115>", true, {MODIFIER_ALT, 115, 0}},
        {"<ctrl>+<alt>+<shift>+<123>",
         true,
         {MODIFIER_CTRL | MODIFIER_ALT | MODIFIER_SHIFT, 123, 0}},
        {"<shift>+5", true, {MODIFIER_SHIFT, 0, U'5'}},
        {"<ctrl>+,", true, {MODIFIER_CTRL, 0, U','}},
        {"<ctrl>+", false, {}},
        {"<ctrl>+space", false, {}},
        {"<ctrl>+<ctrl>+r", false, {}},
        {"<ctrl>", false, {}},
        {"r+t", false, {}},
        {"<>", false, {}},
        {"<0>", false, {}},
        {"<999>", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto chord = parse_chord_text(c.text, error);
        EXPECT_EQ(chord.has_value(), c.readable) << c.text;
        // The chord is compared only when parsing succeeded and the case expected it, so an
        // unexpected success is reported once, by the has_value check.
        if (chord && c.readable) {
            EXPECT_EQ(*chord, c.chord) << c.text;
        }
        // Every refusal must leave a message in error.
        if (!c.readable) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(ChordTracker, FiresOncePerCompletionWhateverTheOrder) {
    using R = KeyRole;
    struct Step {
        R role;
        bool down;
        // What on_key must return for that single event.
        bool fires;
    };
    struct Case {
        const char* name;
        unsigned modifiers;
        std::vector<Step> steps;
    } cases[] = {
        {"lone key, repeats, re-press",
         0,
         {{R::MAIN, true, true},
          {R::MAIN, true, false},
          {R::MAIN, true, false},
          {R::MAIN, false, false},
          {R::MAIN, true, true}}},
        {"modifier last completes",
         MODIFIER_CTRL,
         {{R::MAIN, true, false}, {R::CTRL_LEFT, true, true}, {R::CTRL_LEFT, true, false}}},
        {"left and right count alike",
         MODIFIER_CTRL | MODIFIER_SHIFT,
         {{R::CTRL_RIGHT, true, false},
          {R::SHIFT_LEFT, true, false},
          {R::MAIN, true, true},
          {R::CTRL_LEFT, true, false},
          {R::CTRL_RIGHT, false, false},
          {R::MAIN, false, false},
          {R::MAIN, true, true}}},
        {"extra modifier blocks",
         MODIFIER_CTRL,
         {{R::ALT_LEFT, true, false},
          {R::CTRL_LEFT, true, false},
          {R::MAIN, true, false},
          {R::MAIN, false, false},
          {R::ALT_LEFT, false, false},
          {R::MAIN, true, true}}},
        {"missing modifier",
         MODIFIER_CTRL | MODIFIER_SHIFT,
         {{R::CTRL_LEFT, true, false}, {R::MAIN, true, false}}},
        {"duplicate releases are harmless",
         MODIFIER_CTRL,
         {{R::CTRL_LEFT, true, false},
          {R::MAIN, true, true},
          {R::MAIN, false, false},
          {R::CTRL_LEFT, false, false},
          {R::CTRL_LEFT, false, false},
          {R::MAIN, true, false}}},
        {"other keys ignored", 0, {{R::OTHER, true, false}, {R::MAIN, true, true}}},
    };
    // In "left and right count alike", Ctrl stays held after CTRL_RIGHT is released because
    // CTRL_LEFT is still down, so the second MAIN press fires again. In "extra modifier blocks",
    // MAIN fires only after ALT_LEFT is released.
    for (const auto& c : cases) {
        // A new tracker for each case keeps held keys from one case out of the next.
        ChordTracker tracker(c.modifiers);
        int index = 0;
        for (const auto& step : c.steps) {
            EXPECT_EQ(tracker.on_key(step.role, step.down), step.fires)
                << c.name << ", step " << index;
            ++index;
        }
    }
}

TEST(ChordTracker, ModifiersWhoseReleaseWentMissingAreForgotten) {
    // Ctrl+Alt+Del: the releases happen on the secure desktop, out of the hook's sight.
    ChordTracker tracker(0);  // a lone F9
    // Ctrl and Alt are now down with no release seen, which on its own would block a chord that
    // needs no modifiers.
    tracker.on_key(KeyRole::CTRL_LEFT, true);
    tracker.on_key(KeyRole::ALT_LEFT, true);
    const auto nothing_held = [](KeyRole) { return false; };
    // The predicate reports every key up, so both modifiers are dropped and the next MAIN press
    // fires.
    tracker.forget_released_modifiers(KeyRole::MAIN, nothing_held);
    EXPECT_EQ(tracker.held_modifiers(), 0u);
    EXPECT_TRUE(tracker.on_key(KeyRole::MAIN, true));

    // A modifier the system still reports down stays held, and so does the key being handled,
    // whose system state is not updated yet.
    ChordTracker chord(MODIFIER_CTRL | MODIFIER_SHIFT);
    chord.on_key(KeyRole::CTRL_RIGHT, true);
    chord.on_key(KeyRole::SHIFT_LEFT, true);
    // SHIFT_LEFT is the key being handled, so it stays held although the predicate reports it up;
    // CTRL_RIGHT stays because the predicate reports it down.
    chord.forget_released_modifiers(KeyRole::SHIFT_LEFT,
                                    [](KeyRole role) { return role == KeyRole::CTRL_RIGHT; });
    EXPECT_EQ(chord.held_modifiers(), MODIFIER_CTRL | MODIFIER_SHIFT);
    EXPECT_TRUE(chord.on_key(KeyRole::MAIN, true));
}
