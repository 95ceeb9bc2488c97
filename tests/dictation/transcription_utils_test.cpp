// type_text over the recording keyboard double: the text preparation, the log lines, the
// failures and the serialisation of concurrent calls. Runs without a display.
#include "dictation/transcription_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/recording_keyboard.h"
#include "support/log_capture.h"

using namespace wrenfold;
using platform::RecordingKeyboard;

namespace {

// One row of the typing-preparation table: the input, whether line breaks are replaced, and the
// exact code points expected.
struct PrepareCase {
    const char* name;
    std::u32string input;
    bool replace_newlines;
    std::u32string expected;
    // Keeps gtest from dumping the bytes of the case into the test's name.
    friend void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }
};

class PrepareTextTest : public ::testing::TestWithParam<PrepareCase> {};

// Compares on code points, so a case fails on any extra or missing blank.
TEST_P(PrepareTextTest, GivesTheTypedForm) {
    const PrepareCase& c = GetParam();
    EXPECT_EQ(prepare_text_for_typing(c.input, c.replace_newlines), c.expected);
}

// Among the rows: a run of breaks of any mix becomes a single blank while blanks beside it stay,
// so "a \n b" gives three blanks. The NUL row passes an explicit length of 5 so that the embedded
// NUL is part of the input. Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareTextTest,
    ::testing::Values(
        PrepareCase{"crlf_and_trailing_lf", U"Hello\r\nworld\n", true, U"Hello world"},
        PrepareCase{"mixed_break_run", U"a\n\n\n\rb", true, U"a b"},
        PrepareCase{"cr_alone", U"a\rb", true, U"a b"},
        PrepareCase{"blanks_around_break_stay", U"a \n b", true, U"a   b"},
        PrepareCase{"trimmed", U"  x  ", true, U"x"},
        PrepareCase{"unicode_white_space_trimmed", U"\u3000\u00a0x\u2003\u0085", true, U"x"},
        PrepareCase{"untouched_without_replace", U"  x  ", false, U"  x  "},
        PrepareCase{"breaks_kept_without_replace", U"a\r\nb", false, U"a\r\nb"},
        // Control characters never reach the keyboard: white-space ones become a blank.
        PrepareCase{"tab_becomes_blank", U"a\tb", true, U"a b"},
        PrepareCase{"tab_becomes_blank_without_replace", U"a\tb", false, U"a b"},
        PrepareCase{"vertical_tab_form_feed_nel", U"a\vb\fc\u0085d", true, U"a b c d"},
        PrepareCase{"backspace_escape_delete_dropped", U"a\bb\x1b[2J\x7f", true, U"ab[2J"},
        PrepareCase{"nul_and_c1_dropped", std::u32string(U"a\0b\u009bc", 5), false, U"abc"},
        PrepareCase{"trailing_tab_trimmed", U"word\t", true, U"word"},
        PrepareCase{"non_ascii_kept", U"é ß € 日本語 😀", true, U"é ß € 日本語 😀"}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

// Each test gets a new recording keyboard. The seams send type_text's keyboard facility to that
// double and record each pause length in pauses instead of sleeping.
class TypeTextTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingKeyboard> keyboard = RecordingKeyboard::create();
    std::vector<double> pauses;
    wrenfold::testing::LogCapture log;
    ScopedTypingSeams seams{
        [this] { return keyboard->facility(); },
        [this](std::chrono::duration<double> d) { pauses.push_back(d.count()); }};
};

TEST_F(TypeTextTest, BlankTextTypesNothingAndLoadsNothing) {
    // Every text here is empty after preparation; the control characters are dropped rather than
    // typed.
    for (const char* text : {"", "   ", " \t\r\n \r\n", "\u3000\u00a0", "\x01\x02\x1b"}) {
        log.clear();
        // Both calls skip, so each text gives exactly two warnings.
        EXPECT_FALSE(type_text(text)) << text;
        EXPECT_FALSE(type_text(text, 0.0, false)) << text;
        EXPECT_EQ(
            log.count("[WARNING] [wrenfold.utils.transcription_utils] ⚠️ Type Text: Empty or "
                      "whitespace-only text, skipping typing"),
            2u);
    }
    // No facility is made, so the blank check runs before the keyboard is touched.
    EXPECT_EQ(keyboard->facilities_made(), 0u);
    EXPECT_TRUE(keyboard->typed_calls().empty());
}

TEST_F(TypeTextTest, TypesThePreparedTextInOneCallAndLogsTheCount) {
    // The prepared text counts 14 code points: 5 for Grüße, 3 blanks, 3 for aus, 2 for 日本 and 1
    // for the emoji. The log counts code points, not bytes.
    EXPECT_TRUE(type_text("  Grüße\r\naus\n日本 😀\n"));
    EXPECT_EQ(keyboard->typed_calls(), std::vector<std::u32string>{U"Grüße aus 日本 😀"});
    // Without a delay the whole text goes out in one call through a single controller, and no
    // pause is taken.
    EXPECT_EQ(keyboard->controllers_made(), 1u);
    EXPECT_TRUE(
        log.contains("[INFO] [wrenfold.utils.transcription_utils] ⌨️ Type Text: Typing 14 "
                     "characters at cursor position"));
    EXPECT_TRUE(log.contains(
        "[INFO] [wrenfold.utils.transcription_utils] ✅ Type Text: Successfully typed text"));
    EXPECT_TRUE(pauses.empty());

    log.clear();
    EXPECT_TRUE(type_text("a\nb"));
    // "a\nb" becomes "a b", which is 3 characters.
    EXPECT_TRUE(log.contains("Typing 3 characters at cursor position"));
}

TEST_F(TypeTextTest, WithoutReplacementEveryBreakIsAKey) {
    // Without replacement, CR and LF are each typed as their own key, giving 4 characters, and the
    // ends are not trimmed.
    EXPECT_TRUE(type_text("a\r\nb", 0.0, false));
    EXPECT_EQ(keyboard->typed_text(), U"a\r\nb");
    EXPECT_TRUE(log.contains("Typing 4 characters at cursor position"));
    EXPECT_TRUE(type_text("  x  ", 0.0, false));
    EXPECT_EQ(keyboard->typed_calls().back(), U"  x  ");
}

TEST_F(TypeTextTest, DelayTypesCharacterByCharacterWithAPauseAfterEach) {
    // A positive delay sends each code point in its own call with a pause after every one, the
    // last included, so 3 characters give 3 pauses.
    EXPECT_TRUE(type_text("ab😀", 0.05));
    EXPECT_EQ(keyboard->typed_calls(), (std::vector<std::u32string>{U"a", U"b", U"😀"}));
    EXPECT_EQ(pauses, (std::vector<double>{0.05, 0.05, 0.05}));

    pauses.clear();
    // A negative delay acts like none: one call and no pause.
    EXPECT_TRUE(type_text("xyz", -1.0));
    EXPECT_EQ(keyboard->typed_calls().back(), U"xyz");
    EXPECT_TRUE(pauses.empty());
}

TEST_F(TypeTextTest, MissingFacilityFailsAndIsTriedAgainNextTime) {
    // The hint names the double's package and then adds the facility's own reason.
    keyboard->set_unavailable("No X display to type into: DISPLAY is not set");
    EXPECT_FALSE(type_text("hello"));
    EXPECT_TRUE(
        log.contains("[ERROR] [wrenfold.utils.transcription_utils] ❌ Type Text: Failed to type "
                     "text: Keyboard control dependencies are missing. Please install "
                     "'recording-keyboard'. No X display to type into: DISPLAY is not set"));
    EXPECT_FALSE(type_text("hello"));
    // A facility that failed is not kept; the second call makes a new one.
    EXPECT_EQ(keyboard->facilities_made(), 2u);
    EXPECT_EQ(keyboard->controllers_made(), 0u);
    EXPECT_TRUE(keyboard->typed_calls().empty());
}

TEST_F(TypeTextTest, ControllerFailureIsReportedAndWhatWasSentStays) {
    // The first three characters reach the keyboard before the error, and what was already sent is
    // not taken back.
    keyboard->fail_after(3, "X error: BadValue");
    EXPECT_FALSE(type_text("hello"));
    EXPECT_EQ(keyboard->typed_text(), U"hel");
    EXPECT_TRUE(log.contains("❌ Type Text: Failed to type text: X error: BadValue"));
    EXPECT_FALSE(log.contains("Successfully typed text"));
}

TEST_F(TypeTextTest, ConcurrentCallsNeverInterleave) {
    // With a delay every character is its own call, the finest interleaving possible.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    keyboard->set_on_type([&](std::u32string_view) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
    });
    std::vector<std::thread> workers;
    const std::vector<std::string> texts{"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd"};
    for (const auto& text : texts) {
        // text is captured by reference; the vector outlives every worker because all of them are
        // joined below.
        workers.emplace_back([&text] { EXPECT_TRUE(type_text(text, 0.001)); });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_FALSE(overlapped);
    const std::u32string typed = keyboard->typed_text();
    ASSERT_EQ(typed.size(), 40u);
    for (std::size_t block = 0; block < 4; ++block) {
        // 40 characters in four runs of one letter each show that every call held the keyboard for
        // its whole text.
        EXPECT_EQ(typed.substr(block * 10, 10), std::u32string(10, typed[block * 10])) << block;
    }
}

TEST(TypeTextPlatformTest, WithoutADisplayTheHintNamesWhatIsMissing) {
    // Uses the program's real facility with no seams, so it depends on DISPLAY being unset.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "runs under test-env without --x11";
    wrenfold::testing::LogCapture log;
    EXPECT_FALSE(type_text("hello"));
    EXPECT_TRUE(
        log.contains("❌ Type Text: Failed to type text: Keyboard control dependencies are "
                     "missing. Please install 'libxtst6'. No X display to type into"));
}

// An Xvfb of its own without the XTEST extension; DISPLAY points at it while the object lives.
class DisplayWithoutXTest {
public:
    // If pipe() fails, nothing is started and display stays empty, which the test reports.
    DisplayWithoutXTest() {
        int fds[2];
        if (pipe(fds) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            // Xvfb writes its display number to the descriptor named by -displayfd, so the pipe's
            // write end is placed at 3.
            dup2(fds[1], 3);
            // -noreset: the server would otherwise reset when the last client leaves, and a
            // connection made during the reset fails.
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-extension", "XTEST",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit leaves the forked test process without running
            // its exit handlers.
            _exit(127);
        }
        // The parent closes its own write end, so the read loop sees end of file if Xvfb exits
        // without writing a number.
        close(fds[1]);
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        // An empty number leaves both display and DISPLAY untouched.
        if (!number.empty()) {
            display = ":" + number;
            setenv("DISPLAY", display.c_str(), 1);
        }
    }
    // SIGTERM stops the server and waitpid reaps it. With no child (_pid still -1) only DISPLAY is
    // unset.
    ~DisplayWithoutXTest() {
        unsetenv("DISPLAY");
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    std::string display;

private:
    pid_t _pid = -1;
};

TEST(TypeTextPlatformTest, WithoutXTestTheFacilitySaysSo) {
    DisplayWithoutXTest x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    // The facility's reason quotes the display name that Xvfb reported.
    EXPECT_EQ(platform::create_keyboard_facility()->unavailable_reason(),
              "The X display \"" + x.display + "\" lacks the XTEST extension");
    wrenfold::testing::LogCapture log;
    EXPECT_FALSE(type_text("hello"));
    const std::string expected =
        "Keyboard control dependencies are missing. Please install "
        "'libxtst6'. The X display \"" +
        x.display + "\" lacks the XTEST extension";
    EXPECT_TRUE(log.contains(expected)) << ::testing::PrintToString(log.lines());
}

TEST(TypeTextPlatformTest, InvalidUtf8IsTypedAsReplacementCharacters) {
    auto keyboard = RecordingKeyboard::create();
    ScopedTypingSeams seams{[&] { return keyboard->facility(); }};
    // Each malformed sequence, including a lead byte cut off by "(" or by the end of the string,
    // becomes one U+FFFD, and the ASCII around them is kept.
    EXPECT_TRUE(type_text("a\xff\xc3(b\xe2\x82"));
    EXPECT_EQ(keyboard->typed_text(), U"a\uFFFD\uFFFD(b\uFFFD");
}

}  // namespace
