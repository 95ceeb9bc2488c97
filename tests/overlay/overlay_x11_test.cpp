// The overlay with the real X11 hotkey layer on the test's own Xvfb display: keys injected
// with XTest, as a user's keyboard would send them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QThread>

namespace {
// Before Xlib, whose KeyPress macro hides QEvent::KeyPress.
class KeyRecorder : public QObject {
public:
    // Key codes of every KeyPress the filter saw, in arrival order.
    std::vector<int> keys;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            keys.push_back(static_cast<QKeyEvent*>(event)->key());
        // Returning false lets each event go on to the watched widget, so recording never swallows
        // typing.
        return false;
    }
};
}  // namespace

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "overlay/overlay_window.h"
#include "support/qt_wait.h"

using namespace wrenfold;
using wrenfold::testing::wait_until;
using namespace std::chrono_literals;

namespace {

class Injector {
public:
    // Opens its own connection to the display named by DISPLAY; ok() reports whether that open
    // failed.
    Injector() : display_(XOpenDisplay(nullptr)) {}
    ~Injector() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    // Screen -1 moves the pointer on whichever screen it is currently on.
    void pointer_to(int x, int y) { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); }
    // Queues one fake press or release without flushing; it reaches the server only with a later
    // tap() or another flush.
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False,
                          CurrentTime);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
        // XSync sends everything queued, including earlier key() calls, and waits until the server
        // has handled it.
        XSync(display_, False);
    }

private:
    Display* display_;
};

}  // namespace

TEST(OverlayOnX11, HotkeyPressReachesTheOverlayOnTheGuiThread) {
    Injector injector;
    ASSERT_TRUE(injector.ok());
    OverlayWindow overlay("Ctrl+Shift+R");
    overlay.show();
    QThread* slot_thread = nullptr;
    OverlayState state_in_later_slot = OverlayState::READY;
    std::pair<int, int> position;
    // With the overlay as context, the slot runs on the overlay's thread, which the thread check
    // below relies on.
    QObject::connect(&overlay, &OverlayWindow::hotkey_pressed, &overlay, [&](int x, int y) {
        if (slot_thread) return;  // a slow first press may have been repeated below
        slot_thread = QThread::currentThread();
        // RECORDING is expected here: by the time this slot runs, the press has already changed
        // the overlay's state.
        state_in_later_slot = overlay.current_state();
        position = {x, y};
    });
    // The hotkey thread arms the chord right after start; press until it is heard.
    injector.pointer_to(600, 500);
    // Each round presses the whole chord and then waits up to 200 ms for the slot. Rounds repeat
    // for up to 5 s, because the listener may not be armed yet for the first presses.
    ASSERT_TRUE(wait_until(
        [&] {
            if (slot_thread) return true;
            injector.key(XK_Control_L, true);
            injector.key(XK_Shift_R, true);
            injector.tap(XK_r);
            injector.key(XK_Shift_R, false);
            injector.key(XK_Control_L, false);
            // This tap also flushes the modifier releases queued just above.
            injector.tap(XK_Control_L);
            return wait_until([&] { return slot_thread != nullptr; }, 200ms);
        },
        5s));
    EXPECT_EQ(slot_thread, QApplication::instance()->thread());
    EXPECT_EQ(state_in_later_slot, OverlayState::RECORDING);
    EXPECT_EQ(position, std::make_pair(600, 500));
    // Expects a stored position at the same x and 65 pixels above the pointer's y (500 to 435).
    EXPECT_EQ(overlay.stored_position(), QPoint(600, 435));
    overlay.close();
}

TEST(OverlayOnX11, AFocusedLineEditStillReceivesTheHotkey) {
    Injector injector;
    ASSERT_TRUE(injector.ok());
    QLineEdit edit;
    KeyRecorder recorder;
    edit.installEventFilter(&recorder);
    edit.show();
    edit.activateWindow();
    // The edit must hold the focus before the overlay exists, or the checks below would prove
    // nothing.
    ASSERT_TRUE(wait_until([&] { return edit.hasFocus() && edit.isActiveWindow(); }, 5s));

    OverlayWindow overlay("F9");
    overlay.show();
    int presses = 0;
    QObject::connect(&overlay, &OverlayWindow::hotkey_pressed, &overlay,
                     [&](int, int) { ++presses; });
    ASSERT_TRUE(wait_until(
        [&] {
            injector.tap(XK_F9);
            return wait_until([&] { return presses > 0; }, 200ms);
        },
        5s));
    // The same F9 press also reaches the focused edit, so the listener does not take the key away
    // from it.
    ASSERT_TRUE(wait_until(
        [&] { return std::count(recorder.keys.begin(), recorder.keys.end(), Qt::Key_F9) > 0; },
        5s));
    // Typing is untouched by the listener, and the overlay did not take the focus.
    injector.tap(XK_a);
    injector.tap(XK_b);
    ASSERT_TRUE(wait_until([&] { return edit.text() == "ab"; }, 5s));
    // The edit is still the active window after the overlay was shown and the hotkey handled.
    EXPECT_TRUE(edit.isActiveWindow());
    overlay.close();
}
