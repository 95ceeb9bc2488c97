// Under a window manager that focuses new windows (fluxbox), showing the overlay must leave
// the keyboard focus where it was: the dictated text is typed into that window.
// clang-format off
// GoogleTest and Qt before Xlib, whose macros (None, Bool, KeyPress) break their headers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include "overlay/overlay_window.h"
#include "support/qt_wait.h"

using namespace wrenfold;
using wrenfold::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// Whether the window manager lists `window` among the windows it manages.
bool managed_by_wm(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    bool found = false;
    if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count; ++i) found = found || windows[i] == window;
        XFree(data);
    }
    return found;
}

Window focused_window(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

void type(Display* display, const char* text) {
    for (const char* c = text; *c; ++c) {
        const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(*c));
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    XSync(display, False);
}

}  // namespace

TEST(OverlayFocus, ShowingTheOverlayKeepsTheFocusOfTheTargetWindow) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    QLineEdit target;
    target.setWindowTitle("target");
    target.show();
    const Window target_window = static_cast<Window>(target.winId());
    // Asked for once the window manager has the window: on a loaded machine it may take it
    // only after a request made at once has come and gone.
    ASSERT_TRUE(wait_until(
        [&] {
            if (!managed_by_wm(display, target_window)) return false;
            if (target.hasFocus()) return true;
            target.activateWindow();
            return false;
        },
        30s));
    ASSERT_TRUE(wait_until([&] { return focused_window(display) == target_window; }, 5s));

    OverlayWindow::Options options;
    options.hide_delay_ms = 600000;  // faded below on purpose, not by the clock
    options.fade_duration_ms = 10;
    OverlayWindow overlay("F9", options);
    overlay.show();
    const Window overlay_window = static_cast<Window>(overlay.winId());
    ASSERT_TRUE(wait_until(
        [&] {
            return overlay.windowHandle()->isExposed() && managed_by_wm(display, overlay_window);
        },
        5s));
    type(display, "abc");
    ASSERT_TRUE(wait_until([&] { return target.text() == "abc"; }, 5s))
        << "text reached: '" << target.text().toStdString() << "'";
    EXPECT_EQ(focused_window(display), target_window);

    // Faded out it is hidden; a press shows it again, still without taking the focus.
    overlay.fade_out();
    ASSERT_TRUE(wait_until([&] { return !overlay.isVisible(); }, 5s));
    overlay.handle_hotkey_press(400, 400);
    ASSERT_TRUE(wait_until(
        [&] {
            return overlay.windowHandle()->isExposed() && managed_by_wm(display, overlay_window);
        },
        5s));
    type(display, "de");
    ASSERT_TRUE(wait_until([&] { return target.text() == "abcde"; }, 5s))
        << "text reached: '" << target.text().toStdString() << "'";
    EXPECT_EQ(focused_window(display), target_window);
    overlay.close();
    XCloseDisplay(display);
}
