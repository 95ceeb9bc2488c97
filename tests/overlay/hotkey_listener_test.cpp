/*
 * Tests HotkeyListener: parse_hotkey turning user hotkey strings into chord text, with a logged
 * warning and an F9 fallback for anything outside its grammar, and the listener's life cycle
 * against FakeHotkeyFacility. Parsing is checked row by row and over every string the hotkey
 * button can produce. The test class's callback records coordinates, call count and calling
 * thread, so the tests can see that start arms asynchronously, a fired chord reaches the callback
 * on another thread, update_hotkey re-arms one chord at a time and stop disarms.
 */
#include "overlay/hotkey_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/testing/fake_hotkey.h"
#include "support/qt_wait.h"

using namespace wrenfold;
using wrenfold::platform::FakeHotkeyFacility;
using wrenfold::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// Runs parse_hotkey with stderr captured so the fallback warning can be inspected; the log goes to
// *log_text and the chord is returned.
std::string chord_and_log(const std::string& hotkey, std::string* log_text) {
    ::testing::internal::CaptureStderr();
    const std::string chord = HotkeyListener::parse_hotkey(hotkey);
    *log_text = ::testing::internal::GetCapturedStderr();
    return chord;
}

// One row of the parse table; warning is the upper-cased text the fallback warning must quote,
// e.g. 'shift + 7' is quoted as 'SHIFT + 7' with its inner spaces kept.
struct ParseCase {
    const char* hotkey;
    const char* chord;
    const char* warning;  // normalised text named by the fallback warning, or nullptr
};

}  // namespace

TEST(HotkeyListenerParse, TableOfHotkeyStrings) {
    // Function keys map to <111+n>, so F9 gives <120> and F12 <123>; letters come back lower-case,
    // and modifiers are accepted only in the order Ctrl, Alt, Shift, so Alt+Ctrl+R falls back.
    const ParseCase cases[] = {
        {"F9", "<120>", nullptr},
        {"f9", "<120>", nullptr},
        {"  F9 \t", "<120>", nullptr},
        {"F1", "<112>", nullptr},
        {"F10", "<121>", nullptr},
        {"F12", "<123>", nullptr},
        {"Ctrl+R", "<ctrl>+r", nullptr},
        {"ctrl+r", "<ctrl>+r", nullptr},
        {"Ctrl + R", "<ctrl>+r", nullptr},
        {"Ctrl+5", "<ctrl>+5", nullptr},
        {"Alt+F4", "<alt>+<115>", nullptr},
        // Every string the hotkey button produces is understood.
        {"Ctrl+Shift+R", "<ctrl>+<shift>+r", nullptr},
        {"Ctrl+Alt+R", "<ctrl>+<alt>+r", nullptr},
        {"Shift+F5", "<shift>+<116>", nullptr},
        {"Alt+Shift+7", "<alt>+<shift>+7", nullptr},
        {"Ctrl+Alt+Shift+F12", "<ctrl>+<alt>+<shift>+<123>", nullptr},
        // Ctrl or Alt with another key part goes to the facility unchanged.
        {"Ctrl+", "<ctrl>+", nullptr},
        {"Ctrl+Space", "<ctrl>+space", nullptr},
        // Outside the grammar: F9 with the warning naming the normalised text.
        {"Alt+Ctrl+R", "<120>", "ALT+CTRL+R"},
        {"Ctrl+Ctrl+R", "<120>", "CTRL+CTRL+R"},
        {"Shift+Space", "<120>", "SHIFT+SPACE"},
        // Shift alone before a letter or digit fires on typed text: refused.
        {"Shift+A", "<120>", "SHIFT+A"},
        {"shift + 7", "<120>", "SHIFT + 7"},
        {"Control+R", "<120>", "CONTROL+R"},
        {"Win+R", "<120>", "WIN+R"},
        {"R", "<120>", "R"},
        {"F13", "<120>", "F13"},
        {"F0", "<120>", "F0"},
        {"+", "<120>", "+"},
        {"", "<120>", ""},
    };
    for (const auto& c : cases) {
        std::string log_text;
        EXPECT_EQ(chord_and_log(c.hotkey, &log_text), c.chord) << "hotkey '" << c.hotkey << "'";
        // Rows without a warning must log no 'Could not parse' at all, so a string that parsed but
        // also warned would fail.
        if (c.warning) {
            EXPECT_NE(log_text.find(std::string("Could not parse hotkey '") + c.warning +
                                    "', falling back to F9"),
                      std::string::npos)
                << "hotkey '" << c.hotkey << "' logged: " << log_text;
        } else {
            EXPECT_EQ(log_text.find("Could not parse"), std::string::npos) << log_text;
        }
    }
}

TEST(HotkeyListenerParse, EveryButtonStringIsUnderstood) {
    // The button's 312 strings: 12 lone function keys, 6 modifier sets with Ctrl or Alt times
    // 48 keys, and Shift with the 12 function keys.
    std::vector<std::string> keys;
    // 48 keys, F1 to F12, A to Z and 0 to 9, each used with the six modifier sets: 6 times 48 is
    // 288, plus 24 from the function-key loop, gives the 312 counted below.
    for (int n = 1; n <= 12; ++n) keys.push_back("F" + std::to_string(n));
    for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
    const char* modifier_sets[] = {"Ctrl+",       "Alt+",       "Ctrl+Alt+",
                                   "Ctrl+Shift+", "Alt+Shift+", "Ctrl+Alt+Shift+"};
    int strings = 0;
    for (int n = 1; n <= 12; ++n) {
        std::string log_text;
        // Fn must come back as <111+n> both alone and after Shift, the only Shift form without
        // Ctrl or Alt that the button produces.
        EXPECT_EQ(chord_and_log("F" + std::to_string(n), &log_text),
                  "<" + std::to_string(111 + n) + ">");
        EXPECT_EQ(chord_and_log("Shift+F" + std::to_string(n), &log_text),
                  "<shift>+<" + std::to_string(111 + n) + ">");
        EXPECT_TRUE(log_text.empty()) << log_text;
        strings += 2;
    }
    for (const char* modifiers : modifier_sets) {
        for (const auto& key : keys) {
            std::string log_text;
            const std::string hotkey = modifiers + key;
            const std::string chord = chord_and_log(hotkey, &log_text);
            EXPECT_TRUE(log_text.empty()) << hotkey << ": " << log_text;
            std::string error;
            // The chord is re-read by the platform's own parser, so every string the listener
            // accepts is one the facility side can read; each of these carries a modifier, hence
            // the non-zero mask.
            const auto parsed = platform::parse_chord_text(chord, error);
            ASSERT_TRUE(parsed.has_value()) << hotkey << " -> " << chord << ": " << error;
            EXPECT_NE(parsed->modifiers, 0u) << hotkey;
            ++strings;
        }
    }
    EXPECT_EQ(strings, 312);
}

// Each test gets a fresh fake facility and a callback that stores its thread id, coordinates and
// count; the counters are atomic because the callback runs on the listener's thread while the test
// reads them.
class HotkeyListenerWithFake : public ::testing::Test {
protected:
    std::shared_ptr<FakeHotkeyFacility> facility = std::make_shared<FakeHotkeyFacility>();
    std::atomic<int> calls{0};
    std::atomic<int> last_x{-1};
    std::atomic<int> last_y{-1};
    std::thread::id callback_thread;
    HotkeyListener::Callback callback = [this](int x, int y) {
        callback_thread = std::this_thread::get_id();
        last_x = x;
        last_y = y;
        ++calls;
    };
};

TEST_F(HotkeyListenerWithFake, ArmsOnStartAndCallsBackOnTheListenersThread) {
    HotkeyListener listener(callback, "Ctrl+Shift+R", facility);
    EXPECT_EQ(facility->listeners_built(), 0);  // nothing armed before start
    EXPECT_EQ(listener.hotkey_config(), "<ctrl>+<shift>+r");
    ::testing::internal::CaptureStderr();
    listener.start();
    // start returns before arming is done, so the test polls the fake until one chord is armed.
    const bool armed = wait_until([&] { return facility->armed_chords().size() == 1; }, 5s);
    EXPECT_EQ(facility->armed_chords(), std::vector<std::string>{"<ctrl>+<shift>+r"});

    // fire answers how many armed listeners it reached, and the callback has already run when it
    // returns, since the counts are read straight after.
    EXPECT_EQ(facility->fire(321, 234), 1);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(last_x.load(), 321);
    EXPECT_EQ(last_y.load(), 234);
    EXPECT_NE(callback_thread, std::this_thread::get_id());

    listener.stop();  // waits for the hotkey thread's arming, log line included
    const std::string log_text = ::testing::internal::GetCapturedStderr();
    // Asserted only after GetCapturedStderr, so a failed assertion cannot return with stderr still
    // captured.
    ASSERT_TRUE(armed);
    EXPECT_NE(log_text.find("Started hotkey listener for: Ctrl+Shift+R"), std::string::npos)
        << log_text;
    EXPECT_TRUE(facility->armed_chords().empty());
    // After stop nothing is armed, so a fire reaches no listener and the call count stays at 1.
    EXPECT_EQ(facility->fire(1, 1), 0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(wait_until([&] { return !listener.is_alive(); }, 5s));
}

TEST_F(HotkeyListenerWithFake, UpdateReArmsOneListenerAtATime) {
    HotkeyListener listener(callback, "F9", facility);
    listener.start();
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(listener.update_hotkey("Alt+F4"));
    EXPECT_TRUE(listener.update_hotkey("Alt+F4"));  // the same string still re-arms
    const std::string log_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(facility->armed_chords(), std::vector<std::string>{"<alt>+<115>"});
    // Three listeners: one from start and one per update_hotkey, the repeated string included.
    EXPECT_EQ(facility->listeners_built(), 3);
    const auto stopped = log_text.find("Stopped hotkey listener");
    const auto started = log_text.find("Started hotkey listener for: Alt+F4");
    const auto updated = log_text.find("Updated hotkey to: Alt+F4");
    // The log order shows the old listener stopped before the new one started, with the update
    // logged last.
    EXPECT_TRUE(stopped < started && started < updated) << log_text;

    // A string outside the grammar is kept as given and F9 is armed.
    EXPECT_TRUE(listener.update_hotkey(" Win+R "));
    // hotkey_string keeps the raw text, spaces included, while the armed chord is the F9 fallback
    // <120>.
    EXPECT_EQ(listener.hotkey_string(), " Win+R ");
    EXPECT_EQ(facility->armed_chords(), std::vector<std::string>{"<120>"});
    listener.stop();
}

TEST_F(HotkeyListenerWithFake, UpdateAnswersFalseWhenTheChordCannotBeArmed) {
    HotkeyListener listener(callback, "F9", facility);
    listener.start();
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(listener.update_hotkey("Ctrl+Space"));  // the facility refuses "<ctrl>+space"
    std::string log_text = ::testing::internal::GetCapturedStderr();
    // A refused chord is logged and leaves nothing armed: the F9 chord armed before is gone too.
    EXPECT_NE(log_text.find("Failed to start hotkey listener: "), std::string::npos) << log_text;
    EXPECT_TRUE(facility->armed_chords().empty());

    // fail_starts makes the fake's starts fail with the given message; an empty message, as
    // further down, lets them succeed again.
    facility->fail_starts("hook refused");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(listener.update_hotkey("F8"));
    log_text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log_text.find("Failed to start hotkey listener: hook refused"), std::string::npos)
        << log_text;
    EXPECT_TRUE(facility->armed_chords().empty());

    facility->fail_starts("");
    EXPECT_TRUE(listener.update_hotkey("F8"));
    EXPECT_EQ(facility->armed_chords(), std::vector<std::string>{"<119>"});
    listener.stop();
}

TEST_F(HotkeyListenerWithFake, UpdateAfterStopArmsNothing) {
    HotkeyListener listener(callback, "F9", facility);
    listener.start();
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));
    listener.stop();
    // After stop, update_hotkey still answers true and records the new chord in hotkey_config, but
    // arms nothing.
    EXPECT_TRUE(listener.update_hotkey("Ctrl+R"));
    EXPECT_TRUE(facility->armed_chords().empty());
    EXPECT_EQ(listener.hotkey_config(), "<ctrl>+r");
}

TEST_F(HotkeyListenerWithFake, UnavailableFacilityIsLoggedAndNothingArms) {
    // The reason given here is logged by the listener, and update_hotkey answers false because
    // nothing can be armed.
    std::shared_ptr<platform::HotkeyFacility> none = platform::create_unavailable_hotkey_facility(
        "Wayland without XWayland lets no application observe the keyboard system-wide");
    ::testing::internal::CaptureStderr();
    HotkeyListener listener(callback, "F9", none);
    listener.start();
    EXPECT_FALSE(listener.update_hotkey("F7"));
    listener.stop();
    const std::string log_text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log_text.find("Global hotkeys are unavailable: Wayland without XWayland"),
              std::string::npos)
        << log_text;
}
