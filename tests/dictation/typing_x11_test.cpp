// Real typing under Xvfb: type_text through XTEST into a Qt text field of a separate receiver
// process, read back exactly, with the keyboard in the states users leave it in (Caps Lock, a
// second layout active, Shift held by another program). Every test gets a fresh display from
// test-env, so a keyboard map or state left broken by one cannot hide in another.
// clang-format off
// GoogleTest before Xlib: Xlib's None and Bool macros break its headers.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dictation/transcription_utils.h"
#include "support/wait.h"
#include "typing_prose.h"
#include "typing_receiver_client.h"
#include "typing_texts.h"

using namespace wrenfold;
using namespace std::chrono_literals;

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The whole core keyboard map, as every X client reads it.
std::vector<KeySym> keyboard_map(Display* display) {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    std::vector<KeySym> all(map, map + (max_keycode - min_keycode + 1) * per_keycode);
    XFree(map);
    return all;
}

// What the user left the keyboard in: typing must put every part of it back.
struct KeyboardState {
    int group = 0;
    int locked_group = 0;
    unsigned base_mods = 0;
    unsigned latched_mods = 0;
    unsigned locked_mods = 0;
    bool operator==(const KeyboardState&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const KeyboardState& s) {
        return os << "group " << s.group << " (locked " << s.locked_group << "), mods base 0x"
                  << std::hex << s.base_mods << " latched 0x" << s.latched_mods << " locked 0x"
                  << s.locked_mods << std::dec;
    }
};

KeyboardState keyboard_state(Display* display) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return {state.group, state.locked_group, state.base_mods, state.latched_mods,
            state.locked_mods};
}

std::string first_difference(const std::string& expected, const std::string& received) {
    const auto at = static_cast<std::size_t>(
        std::mismatch(received.begin(), received.end(), expected.begin(), expected.end()).first -
        received.begin());
    return "first difference at byte " + std::to_string(at) + ": expected \"" +
           expected.substr(at, 24) + "\", received \"" + received.substr(at, 24) + "\"";
}

// A receiver in its own process, and a connection of the test's own that plays "another
// client" (it holds keys and switches layouts).
class TypingX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr);
        other.reset(XOpenDisplay(nullptr));
        ASSERT_TRUE(other);
    }

    void start_receiver() {
        receiver = std::make_unique<testing_receiver::TypingReceiver>(TYPING_RECEIVER);
        ASSERT_TRUE(receiver->wait_ready()) << "the receiver never got the keyboard focus";
        map_before = keyboard_map(other.get());
    }

    void TearDown() override {
        if (!receiver) return;
        // The spare keys go back to carrying nothing shortly after typing has returned.
        wrenfold::testing::poll_until([&] { return keyboard_map(other.get()) == map_before; }, 10s);
        EXPECT_EQ(keyboard_map(other.get()), map_before) << "keyboard map not restored";
    }

    void press(KeySym keysym, bool down) {
        XTestFakeKeyEvent(other.get(), XKeysymToKeycode(other.get(), keysym), down, CurrentTime);
        XSync(other.get(), False);
    }

    void expect_typed(const std::string& typed_by_receiver, const std::string& expected) {
        EXPECT_EQ(typed_by_receiver.size(), expected.size());
        if (typed_by_receiver != expected)
            ADD_FAILURE() << first_difference(expected, typed_by_receiver);
    }

    std::unique_ptr<Display, DisplayCloser> other;
    std::unique_ptr<testing_receiver::TypingReceiver> receiver;
    std::vector<KeySym> map_before;
};

TEST_F(TypingX11Test, ShortMixedTextArrivesAsPreparedAndLeavesTheClipboard) {
    start_receiver();
    ASSERT_TRUE(receiver->set_clipboard("the user's clipboard"));
    ASSERT_TRUE(type_text("  Hello World! é ß € 日本語 😀\tend\r\nnext\n\nline ~|{}  \n"));
    expect_typed(receiver->wait_for_text("Hello World! é ß € 日本語 😀 end next line ~|{}"),
                 "Hello World! é ß € 日本語 😀 end next line ~|{}");
    EXPECT_EQ(receiver->clipboard(), "the user's clipboard");
}

TEST_F(TypingX11Test, WithoutReplacementLineBreaksAreEnterPresses) {
    start_receiver();
    ASSERT_TRUE(type_text("One\r\nTwo\nÜber\tx", 0.0, false));
    expect_typed(receiver->wait_for_text("One\n\nTwo\nÜber x"), "One\n\nTwo\nÜber x");
}

TEST_F(TypingX11Test, NextDictationTypesWhileTheLastOnesSpareKeysWaitToBePutBack) {
    start_receiver();
    // The second call starts at once, while the first call's spare keys are still bound (they
    // are put back only once no receiver can need them); it takes them over, partly rebinds
    // them, and the keys are put back after it.
    ASSERT_TRUE(type_text("Ωμέγα 日本 ЖЖ"));
    ASSERT_TRUE(type_text("日本語 Ωμ ñ € Ж"));
    expect_typed(receiver->wait_for_text("Ωμέγα 日本 ЖЖ日本語 Ωμ ñ € Ж"),
                 "Ωμέγα 日本 ЖЖ日本語 Ωμ ñ € Ж");
}

// One keyboard state a user may leave behind, and a text typed in it.
struct StateCase {
    const char* name;
    const char* layouts;  // setxkbmap -layout, or nullptr for the server's "us"
    int group;            // the group locked before typing
    bool caps_lock;
    bool shift_held;  // by another client, through XTEST
    const char* text;
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class KeyboardStateTest : public TypingX11Test, public ::testing::WithParamInterface<StateCase> {};

TEST_P(KeyboardStateTest, TextArrivesExactlyAndTheStateIsPutBack) {
    const StateCase& c = GetParam();
    if (c.layouts) {
        const std::string command =
            std::string("setxkbmap -layout ") + c.layouts + " -option grp:menu_toggle";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    start_receiver();
    if (c.group) XkbLockGroup(other.get(), XkbUseCoreKbd, static_cast<unsigned>(c.group));
    if (c.caps_lock) {
        press(XK_Caps_Lock, true);
        press(XK_Caps_Lock, false);
    }
    if (c.shift_held) press(XK_Shift_L, true);
    XSync(other.get(), False);
    const KeyboardState before = keyboard_state(other.get());
    ASSERT_EQ(before.group, c.group);
    ASSERT_EQ((before.locked_mods & LockMask) != 0, c.caps_lock);
    ASSERT_EQ((before.base_mods & ShiftMask) != 0, c.shift_held);

    ASSERT_TRUE(type_text(c.text));
    expect_typed(receiver->wait_for_text(c.text), c.text);
    EXPECT_EQ(keyboard_state(other.get()), before);
    if (c.shift_held) press(XK_Shift_L, false);
}

INSTANTIATE_TEST_SUITE_P(
    States, KeyboardStateTest,
    ::testing::Values(
        StateCase{"caps_lock", nullptr, 0, true, false, "Hello World abc"},
        StateCase{"caps_lock_outside_the_keymap", nullptr, 0, true, false,
                  "café Straße €5 日本 ÀÉ"},
        StateCase{"shift_held", nullptr, 0, false, true, "hello World, 42 ü"},
        StateCase{"us_ru_russian_active_english", "us,ru", 1, false, false,
                  "Hello world, 42! [ok]"},
        StateCase{"us_ru_russian_active_russian", "us,ru", 1, false, false,
                  "Привет, мир! Съешь же ещё этих мягких булок. №5 «ок»"},
        StateCase{"us_ru_english_active_russian", "us,ru", 0, false, false,
                  "Ёлка, ёж и Щука: 3 шт."},
        StateCase{"us_de_german_active_english", "us,de", 1, false, false, "Hello yz @ {x} [y] ~"},
        StateCase{"us_de_german_active_german", "us,de", 1, false, false,
                  "Größe: Äpfel und Übel, 5 € für µ"},
        StateCase{"us_ru_caps_lock_and_shift_held", "us,ru", 1, true, true, "Mixed Текст 123 ok"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// Far more distinct characters outside the keymap than there are spare keys, so the keys are
// rebound again and again while the receiver lags behind.
struct LongTextCase {
    const char* name;
    std::string text;
    friend void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }
};

class LongTextTest : public TypingX11Test, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(LongTextTest, ArrivesIntact) {
    start_receiver();
    const std::string& text = GetParam().text;
    ASSERT_TRUE(type_text(text));
    expect_typed(receiver->wait_for_text(text, 120s), text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LongTextTest,
    ::testing::Values(LongTextCase{"russian_outside_the_keymap", testing_prose::russian(1000)},
                      LongTextCase{"chinese_japanese", testing_prose::chinese_japanese(600)},
                      LongTextCase{"mixed", testing_texts::light_mixed_text(2000)}),
    [](const ::testing::TestParamInfo<LongTextCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
