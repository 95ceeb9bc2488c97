// The X11 keyboard listener against a real X server (the test's own Xvfb), keys injected
// with XTest.
// clang-format off
// GoogleTest before Xlib: Xlib's None and Bool macros break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkey.h"
#include "platform/session.h"
#include "support/wait.h"

using namespace wrenfold::platform;
using wrenfold::testing::poll_until;
using namespace std::chrono_literals;

namespace {

class X11Hotkey : public testing::Test {
protected:
    Display* injector = nullptr;
    std::unique_ptr<HotkeyFacility> facility;
    std::mutex mutex;
    std::vector<PointerPosition> calls;
    std::thread::id callback_thread;

    void SetUp() override {
        injector = XOpenDisplay(nullptr);
        ASSERT_NE(injector, nullptr);
        facility = create_hotkey_facility();
        ASSERT_TRUE(facility->unavailable_reason().empty()) << facility->unavailable_reason();
    }
    void TearDown() override {
        if (injector) XCloseDisplay(injector);
    }

    std::unique_ptr<KeyboardListener> listen(const char* chord) {
        std::string error;
        auto listener = facility->build_listener(
            chord,
            [this] {
                const auto where = facility->pointer_position();
                std::lock_guard lock(mutex);
                callback_thread = std::this_thread::get_id();
                calls.push_back(where.value_or(PointerPosition{-1, -1}));
            },
            error);
        EXPECT_TRUE(listener) << error;
        if (listener) {
            EXPECT_TRUE(listener->start(error)) << error;
        }
        return listener;
    }

    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(injector, XKeysymToKeycode(injector, sym), down ? True : False,
                          CurrentTime);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    void pointer_to(int x, int y) { XTestFakeMotionEvent(injector, -1, x, y, CurrentTime); }
    void flush() { XSync(injector, False); }

    int count() {
        std::lock_guard lock(mutex);
        return static_cast<int>(calls.size());
    }
    // Waits for a call made with the pointer at `x`: the listener handles events in order,
    // so every key event sent before that one has been handled too.
    bool wait_for_call_at(int x) {
        return poll_until(
            [&] {
                std::lock_guard lock(mutex);
                return !calls.empty() && calls.back().x == x;
            },
            5s);
    }
};

}  // namespace

TEST_F(X11Hotkey, LoneKeyFiresOncePerPressWithThePointerPosition) {
    EXPECT_EQ(detect_display_session(), DisplaySession::X11);
    auto listener = listen("<120>");
    pointer_to(321, 234);
    key(XK_F9, true);
    key(XK_F9, true);  // held: auto-repeat presses
    key(XK_F9, true);
    key(XK_F9, false);
    flush();
    ASSERT_TRUE(wait_for_call_at(321));
    pointer_to(50, 60);
    tap(XK_F9);  // released and pressed again: the next activation
    flush();
    ASSERT_TRUE(wait_for_call_at(50));
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].y, 234);
    EXPECT_EQ(calls[1].y, 60);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
}

TEST_F(X11Hotkey, ModifierChordNeedsExactlyItsModifiers) {
    auto listener = listen("<ctrl>+<shift>+r");
    pointer_to(10, 10);
    key(XK_Control_R, true);  // the right Ctrl counts like the left one
    key(XK_Shift_L, true);
    tap(XK_r);
    key(XK_Shift_L, false);
    tap(XK_r);  // Ctrl+R alone: not this chord
    key(XK_Shift_L, true);
    key(XK_Alt_L, true);
    tap(XK_r);  // an extra Alt: not this chord
    key(XK_Alt_L, false);
    flush();
    ASSERT_TRUE(wait_for_call_at(10));
    pointer_to(20, 20);
    tap(XK_r);  // Ctrl+Shift+R again
    key(XK_Shift_L, false);
    key(XK_Control_R, false);
    flush();
    ASSERT_TRUE(wait_for_call_at(20));
    EXPECT_EQ(count(), 2);
}

TEST_F(X11Hotkey, NothingArrivesAfterStop) {
    auto listener = listen("<120>");
    pointer_to(30, 30);
    tap(XK_F9);
    flush();
    ASSERT_TRUE(wait_for_call_at(30));
    std::string error;
    ASSERT_TRUE(listener->stop(error)) << error;

    // A second listener on the same chord, armed after the stop, shows when the server has
    // delivered the later presses: a stopped listener that still heard them would have called
    // back by the time the witness has seen all three.
    std::atomic<int> witnessed{0};
    auto witness = facility->build_listener(
        "<120>", [&] { ++witnessed; }, error);
    ASSERT_TRUE(witness) << error;
    ASSERT_TRUE(witness->start(error)) << error;
    for (int i = 0; i < 3; ++i) tap(XK_F9);
    flush();
    ASSERT_TRUE(poll_until([&] { return witnessed == 3; }, 5s));
    EXPECT_TRUE(witness->stop(error)) << error;
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(listener->stop(error));  // twice is harmless
}

TEST_F(X11Hotkey, KeysStillReachTheFocusedWindow) {
    auto listener = listen("<120>");
    Display* app = XOpenDisplay(nullptr);
    ASSERT_NE(app, nullptr);
    const Window window = XCreateSimpleWindow(app, DefaultRootWindow(app), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(app, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(app, window);
    XEvent event;
    do XNextEvent(app, &event);
    while (event.type != MapNotify);
    XSetInputFocus(app, window, RevertToParent, CurrentTime);
    XSync(app, False);

    pointer_to(40, 40);
    tap(XK_F9);
    flush();
    ASSERT_TRUE(wait_for_call_at(40));
    bool got_f9 = false;
    ASSERT_TRUE(poll_until(
        [&] {
            while (XPending(app)) {
                XNextEvent(app, &event);
                if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_F9) got_f9 = true;
            }
            return got_f9;
        },
        5s));
    XDestroyWindow(app, window);
    XCloseDisplay(app);
}

TEST_F(X11Hotkey, HeardWhileAnotherClientGrabsTheKeyboard) {
    auto listener = listen("<120>");
    // An open menu in another application holds an active keyboard grab.
    Display* app = XOpenDisplay(nullptr);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(XGrabKeyboard(app, DefaultRootWindow(app), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    XSync(app, False);
    pointer_to(80, 80);
    tap(XK_F9);
    flush();
    EXPECT_TRUE(wait_for_call_at(80));
    XUngrabKeyboard(app, CurrentTime);
    XCloseDisplay(app);
}

TEST_F(X11Hotkey, AKeyBoundToTheHotkeyLaterIsHeard) {
    auto listener = listen("<120>");
    // Keycode 93 has no symbols in Xvfb's "us" map; give it F9 (as a layout switch would).
    KeySym f9[2] = {XK_F9, XK_F9};
    XChangeKeyboardMapping(injector, 93, 2, f9, 1);
    pointer_to(70, 70);
    XTestFakeKeyEvent(injector, 93, True, CurrentTime);
    XTestFakeKeyEvent(injector, 93, False, CurrentTime);
    flush();
    EXPECT_TRUE(wait_for_call_at(70));
}

TEST_F(X11Hotkey, UnreadableChordsAreRefused) {
    for (const char* chord : {"<ctrl>+", "<ctrl>+space", "<ctrl>+<ctrl>+r", "<7>"}) {
        std::string error;
        EXPECT_EQ(facility->build_listener(
                      chord, [] {}, error),
                  nullptr)
            << chord;
        EXPECT_FALSE(error.empty()) << chord;
    }
}

TEST(X11HotkeySession, WithoutADisplayTheFacilitySaysWhy) {
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(detect_display_session(), DisplaySession::WAYLAND_ONLY);
    auto facility = create_hotkey_facility();
    EXPECT_NE(facility->unavailable_reason().find("Wayland"), std::string::npos);
    std::string error;
    EXPECT_EQ(facility->build_listener(
                  "<120>", [] {}, error),
              nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(facility->pointer_position().has_value());
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(detect_display_session(), DisplaySession::NONE);
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(detect_display_session(), DisplaySession::X11);
}
