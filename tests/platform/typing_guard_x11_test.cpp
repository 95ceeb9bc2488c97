// The hotkey never fires on this process's own typing, even when the listener reads the typed
// keys only after typing has returned; a chord pressed through XTEST by someone else still
// fires, before and after.
// clang-format off
// GoogleTest before Xlib: Xlib's None and Bool macros break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkey.h"
#include "platform/typing.h"
#include "support/wait.h"

using namespace wrenfold::platform;
using wrenfold::testing::poll_until;
using namespace std::chrono_literals;

TEST(OwnTyping, NeverFiresTheHotkeyItsTextContains) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    auto hotkeys = create_hotkey_facility();
    std::mutex mutex;
    std::vector<int> calls;  // pointer x of each activation
    std::atomic<bool> in_first_call{false};
    std::string error;
    auto listener = hotkeys->build_listener(
        "<shift>+r",
        [&] {
            const int x = hotkeys->pointer_position().value_or(PointerPosition{-1, -1}).x;
            bool first = false;
            {
                std::lock_guard lock(mutex);
                calls.push_back(x);
                first = calls.size() == 1;
            }
            // Holds the listener's thread, so it reads the typed keys only after typing has
            // returned.
            if (first) {
                in_first_call = true;
                std::this_thread::sleep_for(700ms);
            }
        },
        error);
    ASSERT_TRUE(listener) << error;
    ASSERT_TRUE(listener->start(error)) << error;

    const KeyCode shift = XKeysymToKeycode(other, XK_Shift_L);
    const KeyCode r = XKeysymToKeycode(other, XK_r);
    const auto chord_at = [&](int x) {
        XTestFakeMotionEvent(other, -1, x, 10, CurrentTime);
        for (const auto& [key, down] : {std::pair{shift, true}, std::pair{r, true},
                                        std::pair{r, false}, std::pair{shift, false}})
            XTestFakeKeyEvent(other, key, down, CurrentTime);
        XSync(other, False);
    };
    const auto called_at = [&](int x) {
        return poll_until(
            [&] {
                std::lock_guard lock(mutex);
                return !calls.empty() && calls.back() == x;
            },
            10s);
    };

    // Someone else's chord through XTEST fires.
    chord_at(11);
    ASSERT_TRUE(poll_until([&] { return in_first_call.load(); }, 10s));

    // Our typing presses Shift+R several times while the listener is busy.
    auto keyboard = create_keyboard_facility();
    auto controller = keyboard->make_controller(error);
    ASSERT_TRUE(controller) << error;
    ASSERT_TRUE(controller->type(U"Rare RR r R", error)) << error;
    controller.reset();

    // The next chord of someone else fires again; nothing came in between.
    chord_at(22);
    ASSERT_TRUE(called_at(22));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, (std::vector<int>{11, 22}));
    }
    EXPECT_TRUE(listener->stop(error)) << error;
    XCloseDisplay(other);
}
