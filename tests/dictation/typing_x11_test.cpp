// Real typing under Xvfb: type_text on a worker thread, through XTEST, into a focused Qt text
// field of this process on the same display, read back exactly. Every test gets a fresh
// display from test-env, so a keyboard map left broken by one cannot hide in another.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictation/transcription_utils.h"
#include "platform/typing.h"
#include "typing_texts.h"

// Last: Xlib's macros (Bool, Status, None) clash with Qt's headers.
#include <X11/Xlib.h>

using namespace wrenfold;

namespace {

// The whole core keyboard map, as every X client reads it.
std::vector<KeySym> keyboard_map() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    std::vector<KeySym> all(map, map + (max_keycode - min_keycode + 1) * per_keycode);
    XFree(map);
    XCloseDisplay(display);
    return all;
}

class TypingX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "typing_x11_test";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr);
        map_before = keyboard_map();
        ASSERT_FALSE(map_before.empty());
        editor.resize(700, 400);
        editor.show();
        editor.activateWindow();
        editor.setFocus();
        ASSERT_TRUE(poll([&] { return editor.isActiveWindow() && editor.hasFocus(); }))
            << "the editor never got the keyboard focus";
    }

    void TearDown() override {
        EXPECT_EQ(keyboard_map(), map_before) << "keyboard map not restored";
    }

    template <typename Done>
    bool poll(Done done, int timeout_ms = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeout_ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Runs `typing` on a worker thread while this thread receives the keys, then waits until
    // the editor holds `expected` (or gives up and shows what it holds).
    std::string type_on_worker(const std::function<bool()>& typing, const std::string& expected) {
        std::atomic<bool> done{false};
        bool result = false;
        std::thread worker([&] {
            result = typing();
            done = true;
        });
        poll([&] { return done.load(); }, 120000);
        worker.join();
        EXPECT_TRUE(result);
        poll([&] { return editor.toPlainText().toStdString() == expected; });
        return editor.toPlainText().toStdString();
    }

    QPlainTextEdit editor;
    std::vector<KeySym> map_before;
};

TEST_F(TypingX11Test, ShortMixedTextArrivesAsPreparedAndLeavesTheClipboard) {
    QApplication::clipboard()->setText(QStringLiteral("the user's clipboard"));
    const std::string typed = type_on_worker(
        [] { return type_text("  Hello World! é ß € 日本語 😀\tend\r\nnext\n\nline ~|{}  \n"); },
        "Hello World! é ß € 日本語 😀 end next line ~|{}");
    EXPECT_EQ(typed, "Hello World! é ß € 日本語 😀 end next line ~|{}");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "the user's clipboard");
}

TEST_F(TypingX11Test, WithoutReplacementLineBreaksAreEnterPresses) {
    const std::string typed = type_on_worker(
        [] { return type_text("One\r\nTwo\nÜber\tx", 0.0, false); }, "One\n\nTwo\nÜber x");
    EXPECT_EQ(typed, "One\n\nTwo\nÜber x");
}

TEST_F(TypingX11Test, ControllerPressesTabAndShiftedKeys) {
    std::size_t remaps = 0;
    const std::string typed = type_on_worker(
        [&] {
            auto facility = platform::create_keyboard_facility();
            std::string error;
            auto controller = facility->make_controller(error);
            if (!controller) return false;
            const bool ok = controller->type(U"A\tb!@\nΩ€€", error);
            remaps = controller->remap_count();
            return ok;
        },
        "A\tb!@\nΩ€€");
    EXPECT_EQ(typed, "A\tb!@\nΩ€€");
    EXPECT_EQ(remaps, 2u);  // Ω and €; the second € reuses its key
}

TEST_F(TypingX11Test, LongMixedTextArrivesIntact) {
    const std::string text = testing_texts::light_mixed_text(2000);
    const std::string typed = type_on_worker([&] { return type_text(text); }, text);
    EXPECT_EQ(typed.size(), text.size());
    if (typed != text) {
        const auto at = static_cast<std::size_t>(
            std::mismatch(typed.begin(), typed.end(), text.begin(), text.end()).first -
            typed.begin());
        ADD_FAILURE() << "first difference at byte " << at << ": expected \"" << text.substr(at, 24)
                      << "\", received \"" << typed.substr(at, 24) << "\"";
    }
}

}  // namespace
