/*
 * Tests OverlayWindow against a FakeHotkeyFacility and an injected wall clock. Hotkey presses walk
 * it from READY to RECORDING to ON_COOLDOWN and back when the cooldown ends; in READY a hide timer
 * fades and hides it, and a press brings it back. Text and countdown requests from worker threads
 * are queued to the GUI thread, the countdown showing whole seconds left by the injected clock.
 * place_above_pointer and the mouse handling for dragging and edge resizing are checked with
 * worked geometry.
 */
#include "overlay/overlay_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <thread>

#include "overlay/hotkey_capture_gate.h"
#include "overlay/hotkey_widget.h"
#include "overlay/overlay_placement.h"
#include "platform/testing/fake_hotkey.h"
#include "support/qt_wait.h"

using namespace wrenfold;
using wrenfold::platform::FakeHotkeyFacility;
using wrenfold::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// Rebuilds the label's style sheet character for character, indentation and newlines included,
// because the tests compare the whole string and only the background varies.
QString sheet(const QString& background) {
    return "\n            QLabel {\n                background-color: " + background +
           ";\n                color: white;\n                border-radius: 5px;\n                "
           "padding: 8px;\n"
           "            }\n        ";
}

// options() wires in the fake facility and a wall clock that reads the clock member, which a test
// changes to move time without waiting.
class OverlayTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeHotkeyFacility> facility = std::make_shared<FakeHotkeyFacility>();
    double clock = 1000.0;

    // The 10 s cooldown and 5 s hide delay keep those timers out of the way by default; the 10 ms
    // fade and 5 ms countdown refresh let waits end quickly.
    OverlayWindow::Options options(int cooldown_ms = 10000, int hide_ms = 5000) {
        OverlayWindow::Options o;
        o.hotkey_facility = facility;
        o.cooldown_duration_ms = cooldown_ms;
        o.hide_delay_ms = hide_ms;
        o.fade_duration_ms = 10;
        o.countdown_interval_ms = 5;
        o.wall_clock = [this] { return clock; };
        return o;
    }

    // One press through the fake keyboard hook, delivered queued on the GUI thread.
    void press(OverlayWindow& overlay, int x, int y, int* seen) {
        // fire returns before the queued press is handled, so the helper waits until the caller's
        // slot has counted it; fire must reach exactly one listener.
        const int before = *seen;
        ASSERT_EQ(facility->fire(x, y), 1);
        ASSERT_TRUE(wait_until([&] { return *seen > before; }, 5s));
        (void)overlay;
    }
};

}  // namespace

TEST_F(OverlayTest, ConstructionLooksAndArms) {
    OverlayWindow overlay("F9", options());
    EXPECT_EQ(overlay.windowTitle(), "Wrenfold Overlay");
    // A fresh overlay sits at 200,200 sized 200 by 40; the 100 by 30 minimum is what the resize
    // tests below run into.
    EXPECT_EQ(overlay.geometry(), QRect(200, 200, 200, 40));
    EXPECT_EQ(overlay.minimumSize(), QSize(100, 30));
    EXPECT_NEAR(overlay.windowOpacity(), 0.7, 0.01);  // stored as 8 bits
    EXPECT_EQ(overlay.current_state(), OverlayState::READY);
    EXPECT_EQ(overlay.text(), "Wrenfold ready");
    EXPECT_EQ(overlay.label()->styleSheet(), sheet("rgba(13, 2, 24, 200)"));
    EXPECT_EQ(overlay.label()->size(), QSize(200, 40));
    EXPECT_EQ(overlay.label()->font().family(), "Arial");
    EXPECT_EQ(overlay.label()->font().pointSize(), 10);
    EXPECT_EQ(overlay.label()->font().weight(), QFont::Bold);
    EXPECT_EQ(overlay.label()->alignment(), Qt::AlignCenter);
    // In READY the hide timer runs from construction; neither the countdown nor the cooldown does.
    EXPECT_TRUE(overlay.is_hide_timer_active());
    EXPECT_FALSE(overlay.is_countdown_active());
    EXPECT_FALSE(overlay.is_cooldown_running());
    // Never takes the focus from the window the text is typed into.
    EXPECT_TRUE(overlay.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(overlay.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_ShowWithoutActivating));
    // The listener arms asynchronously; F9 shows up as chord <120>.
    EXPECT_TRUE(wait_until(
        [&] { return facility->armed_chords() == std::vector<std::string>{"<120>"}; }, 5s));
    EXPECT_EQ(to_string(OverlayState::ON_COOLDOWN), "OverlayState.ON_COOLDOWN");
    overlay.set_color("red");
    EXPECT_EQ(overlay.label()->styleSheet(), sheet("red"));
}

TEST_F(OverlayTest, PressesWalkTheStatesAndTheCooldownEnds) {
    OverlayWindow overlay("F9", options(/*cooldown_ms=*/600000));
    int seen = 0;
    std::vector<OverlayState> states_seen_by_later_slot;
    // Connected after the overlay's own handling, so it records the state each press has already
    // produced; the ignored third press still emits hotkey_pressed.
    QObject::connect(&overlay, &OverlayWindow::hotkey_pressed, &overlay, [&](int, int) {
        states_seen_by_later_slot.push_back(overlay.current_state());
        ++seen;
    });
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));

    press(overlay, 500, 400, &seen);
    EXPECT_EQ(overlay.current_state(), OverlayState::RECORDING);
    // (500, 400) becomes (500, 335): the window goes 65 pixels above the pointer, the same offset
    // place_above_pointer is tested with below.
    EXPECT_EQ(overlay.stored_position(), QPoint(500, 335));
    EXPECT_EQ(overlay.pos(), QPoint(500, 335));
    EXPECT_EQ(overlay.text(), "Recording");
    EXPECT_EQ(overlay.label()->styleSheet(), sheet("rgba(255, 0, 0, 200)"));
    // No hide timer while recording, so the overlay stays up until the press that stops it.
    EXPECT_FALSE(overlay.is_hide_timer_active());

    overlay.move(10, 10);  // a drag during the recording is undone by the next state change
    press(overlay, 700, 500, &seen);
    // The second press goes to ON_COOLDOWN back at the stored 500,335, neither at the new pointer
    // 700,500 nor at the dragged 10,10.
    EXPECT_EQ(overlay.current_state(), OverlayState::ON_COOLDOWN);
    EXPECT_EQ(overlay.pos(), QPoint(500, 335));
    EXPECT_EQ(overlay.text(), "Transcribing...");
    EXPECT_EQ(overlay.label()->styleSheet(), sheet("rgba(255, 165, 0, 200)"));
    EXPECT_TRUE(overlay.is_cooldown_running());

    press(overlay, 1, 1, &seen);  // a press during the cooldown changes nothing
    EXPECT_EQ(overlay.current_state(), OverlayState::ON_COOLDOWN);
    EXPECT_EQ(overlay.text(), "Transcribing...");

    // The workflow's slot, connected after the overlay's, sees the state the overlay just set.
    EXPECT_EQ(states_seen_by_later_slot,
              (std::vector<OverlayState>{OverlayState::RECORDING, OverlayState::ON_COOLDOWN,
                                         OverlayState::ON_COOLDOWN}));

    overlay.end_cooldown();  // the cooldown timer's slot; its timing is covered below
    EXPECT_EQ(overlay.current_state(), OverlayState::READY);
    EXPECT_EQ(overlay.text(), "Wrenfold ready");
    EXPECT_TRUE(overlay.is_hide_timer_active());
    EXPECT_FALSE(overlay.is_cooldown_running());
}

TEST_F(OverlayTest, LeavingTheCooldownEarlyCancelsItsExpiry) {
    OverlayWindow overlay("F9", options(/*cooldown_ms=*/30));
    // Each set_state away from ON_COOLDOWN stops its 30 ms timer, so the old expiry never fires
    // into RECORDING.
    overlay.set_state(OverlayState::ON_COOLDOWN);
    overlay.set_state(OverlayState::READY);      // e.g. no signed-in user
    overlay.set_state(OverlayState::RECORDING);  // the next dictation starts
    EXPECT_FALSE(overlay.is_cooldown_running());
    bool later = false;
    QTimer::singleShot(120, [&] { later = true; });  // well past the old expiry
    ASSERT_TRUE(wait_until([&] { return later; }, 5s));
    EXPECT_EQ(overlay.current_state(), OverlayState::RECORDING);

    // ON_COOLDOWN again restarts the cooldown; its end still comes.
    overlay.set_state(OverlayState::ON_COOLDOWN);
    // Entering ON_COOLDOWN twice only restarts the timer; one expiry still returns to READY.
    overlay.set_state(OverlayState::ON_COOLDOWN);
    ASSERT_TRUE(wait_until([&] { return overlay.current_state() == OverlayState::READY; }, 5s));
}

TEST_F(OverlayTest, CountdownShowsWholeSecondsLeftFromTheInjectedClock) {
    OverlayWindow overlay("F9", options());        // 10 s; the test is over long before
    overlay.set_state(OverlayState::ON_COOLDOWN);  // starts at clock 1000.0

    // No cooldown: a request outside one changes nothing and its refresh stops itself.
    OverlayWindow idle("F9", options());
    idle.request_countdown_display("Done!");
    EXPECT_EQ(idle.text(), "Wrenfold ready");
    ASSERT_TRUE(wait_until([&] { return !idle.is_countdown_active(); }, 5s));

    // Seconds shown are the whole seconds left, rounded down: the cooldown ends at 1010.0, so
    // 1000.3 leaves 9.7 and shows 9s, 1001.0 leaves exactly 9 and still shows 9s, and 1001.01
    // leaves 8.99 and shows 8s.
    clock = 1000.3;
    overlay.request_countdown_display("Done!");
    EXPECT_EQ(overlay.text(), "Done! (9s)");
    EXPECT_TRUE(overlay.is_countdown_active());

    clock = 1001.0;
    // The refresh runs every 5 ms, so the test only waits for the next tick to pick up the changed
    // clock.
    ASSERT_TRUE(wait_until([&] { return overlay.text() == "Done! (9s)"; }, 5s));
    clock = 1001.01;
    ASSERT_TRUE(wait_until([&] { return overlay.text() == "Done! (8s)"; }, 5s));

    // A request from a worker thread is queued to the GUI thread and replaces the base text.
    std::thread worker([&] { overlay.request_countdown_display("No text detected"); });
    worker.join();
    // The worker's base text replaces Done! while the seconds still come from the clock.
    ASSERT_TRUE(wait_until([&] { return overlay.text() == "No text detected (8s)"; }, 5s));

    clock = 1009.5;  // under one second left: 0 is never shown, the last text stays
    // With 0.5 s left the refresh stops without writing, which is why the text still ends in (8s).
    ASSERT_TRUE(wait_until([&] { return !overlay.is_countdown_active(); }, 5s));
    EXPECT_EQ(overlay.text(), "No text detected (8s)");
}

TEST_F(OverlayTest, SetTextFromAnotherThreadIsAppliedInOrderOnTheGuiThread) {
    OverlayWindow overlay("F9", options());
    const QStringList texts = {"first", "second", "Transcription failed:\\n<b>boom</b>"};
    // After each text the worker queues a look at the label to the overlay, so every text that
    // reaches the label is seen, in the order it was shown.
    QStringList shown;
    std::thread worker([&] {
        for (const QString& text : texts) {
            // set_text returns at once; each text is applied later on the GUI thread, in call
            // order, where the queued lambda reads it back.
            overlay.set_text(text);
            QMetaObject::invokeMethod(
                &overlay, [&] { shown << overlay.text(); }, Qt::QueuedConnection);
        }
    });
    worker.join();
    EXPECT_EQ(overlay.text(), "Wrenfold ready");  // not touched off the GUI thread
    ASSERT_TRUE(wait_until([&] { return shown.size() == texts.size(); }, 5s));
    EXPECT_EQ(shown, texts);
    // Plain text format keeps the <b> tags in the third text from being rendered as markup.
    EXPECT_EQ(overlay.label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(overlay.current_state(), OverlayState::READY);
}

TEST_F(OverlayTest, FadeHidesTheWindowAndAPressBringsItBack) {
    OverlayWindow overlay("F9", options(10000, /*hide_ms=*/10));
    overlay.show();
    // The 10 ms hide delay and 10 ms fade run out, so the window hides itself while still READY.
    ASSERT_TRUE(wait_until([&] { return !overlay.isVisible(); }, 5s));
    EXPECT_FALSE(overlay.text_visible());
    EXPECT_EQ(overlay.current_state(), OverlayState::READY);

    // Called directly rather than through the facility; it shows the window again at the 0.7
    // opacity and starts a recording.
    overlay.handle_hotkey_press(300, 300);
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_TRUE(overlay.text_visible());
    EXPECT_NEAR(overlay.windowOpacity(), 0.7, 0.01);  // stored as 8 bits
    EXPECT_EQ(overlay.current_state(), OverlayState::RECORDING);
    EXPECT_FALSE(overlay.is_hide_timer_active());  // no fade during a recording
}

TEST_F(OverlayTest, PressDuringTheFadeStopsItAtOnce) {
    auto o = options(10000, 5000);
    // A 100 s fade is still running when the press comes, so the restored opacity shows that the
    // press stopped it.
    o.fade_duration_ms = 100000;
    OverlayWindow overlay("F9", o);
    overlay.show();
    overlay.fade_out();
    // text_visible turns false as soon as the fade starts.
    EXPECT_FALSE(overlay.text_visible());
    overlay.handle_hotkey_press(300, 300);
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_NEAR(overlay.windowOpacity(), 0.7, 0.01);  // stored as 8 bits
}

TEST_F(OverlayTest, CloseStopsTimersAndTheListener) {
    OverlayWindow overlay("F9", options(10000, 10));
    overlay.show();
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));
    overlay.set_state(OverlayState::ON_COOLDOWN);
    overlay.request_countdown_display("Done!");
    overlay.close();
    EXPECT_FALSE(overlay.is_cooldown_running());
    EXPECT_FALSE(overlay.is_hide_timer_active());
    EXPECT_FALSE(overlay.is_countdown_active());
    EXPECT_TRUE(facility->armed_chords().empty());
    EXPECT_FALSE(overlay.isVisible());
    overlay.handle_hotkey_press(1, 1);  // a press still queued at shutdown
    EXPECT_FALSE(overlay.isVisible());
}

TEST_F(OverlayTest, UpdateHotkeyPassesTheListenersAnswer) {
    OverlayWindow overlay("F9", options());
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));
    // update_hotkey answers what the listener answers: true for a parsed or fallback string, false
    // when the facility refuses the chord.
    EXPECT_TRUE(overlay.update_hotkey("Ctrl+Shift+R"));
    EXPECT_EQ(facility->armed_chords(), std::vector<std::string>{"<ctrl>+<shift>+r"});
    EXPECT_TRUE(overlay.update_hotkey("Win+R"));  // not understood: F9, as the Part says
    EXPECT_EQ(facility->armed_chords(), std::vector<std::string>{"<120>"});
    EXPECT_FALSE(overlay.update_hotkey("Ctrl+Space"));  // the chord cannot be armed
}

TEST_F(OverlayTest, PressesWhileTheHotkeyButtonCapturesAreIgnored) {
    // A zero grace makes presses count again as soon as the capture ends; 250 ms is set back at
    // the end for the tests that follow.
    hotkey_capture_gate::set_grace(std::chrono::milliseconds(0));
    OverlayWindow overlay("F9", options());
    int seen = 0;
    QObject::connect(&overlay, &OverlayWindow::hotkey_pressed, &overlay, [&](int, int) { ++seen; });
    ASSERT_TRUE(wait_until([&] { return facility->armed_chords().size() == 1; }, 5s));
    HotkeyButton button("F9");
    button.show();
    QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &click);
    ASSERT_TRUE(button.is_capturing());
    // The press reaches the armed listener but is dropped: after 30 ms no hotkey_pressed has been
    // seen and the state is still READY.
    EXPECT_EQ(facility->fire(10, 10), 1);
    bool later = false;
    QTimer::singleShot(30, [&] { later = true; });
    ASSERT_TRUE(wait_until([&] { return later; }, 5s));
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(overlay.current_state(), OverlayState::READY);

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&button, &escape);
    ASSERT_FALSE(button.is_capturing());
    EXPECT_EQ(facility->fire(10, 10), 1);
    // Once Escape has ended the capture, the same press goes through.
    ASSERT_TRUE(wait_until([&] { return seen == 1; }, 5s));
    hotkey_capture_gate::set_grace(std::chrono::milliseconds(250));
}

// --- placement above the pointer ---

TEST(OverlayPlacement, StaysInsideTheAvailableAreaAndConvertsPhysicalPixels) {
    // Each screen is given as full geometry, available area and pixel ratio; the first has a 24
    // pixel band at the top outside its available area, the second lies to its right.
    const std::vector<ScreenArea> screens = {
        {QRect(0, 0, 1280, 800), QRect(0, 24, 1280, 776), 1.0},
        // A second screen to the right at twice the density: 1000x700 logical, 2000x1400 physical.
        {QRect(1280, 0, 1000, 700), QRect(1280, 0, 1000, 700), 2.0},
    };
    const QSize size(200, 40);
    struct Case {
        QPoint pointer;
        QPoint expected;
    } cases[] = {
        {{500, 400}, {500, 335}},
        {{500, 30}, {500, 24}},      // near the top: kept below the panel
        {{1250, 400}, {1080, 335}},  // near the right edge: kept on the screen
        {{0, 799}, {0, 734}},
        {{1280 + 1000, 800}, {1280 + 500, 335}},  // physical on the dense screen
        {{1280 + 1990, 20}, {1280 + 1000 - 200, 0}},
        {{5000, 5000}, {5000, 4935}},  // on no screen: left as it is
    };
    for (const auto& c : cases) {
        // 65 is the height above the pointer. On the first screen (500, 400) gives y 335; y 30
        // would give -35 and is raised to the available top 24; x 1250 plus width 200 passes 1280,
        // so x is 1080. On the second, offsets from its left edge are halved: 1000 becomes 500 and
        // y 800 becomes 400, giving 1780, 335; 1990, 20 gives 995, -55, clamped to 2080, 0. Off
        // every screen only the 65 is subtracted.
        EXPECT_EQ(place_above_pointer(c.pointer, 65, size, screens), c.expected)
            << c.pointer.x() << "," << c.pointer.y();
    }
}

// --- dragging and resizing ---

namespace {

// Builds the global position from the window's top-left plus the local point, treating the
// window's geometry as its screen position.
void send_mouse(QWidget& w, QEvent::Type type, QPoint local, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
    const QPoint global = w.geometry().topLeft() + local;
    QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// Takes the pointer's global position and derives the local one, since a drag moves the window
// under the pointer.
void send_move_global(QWidget& w, QPoint global, Qt::MouseButtons buttons) {
    QMouseEvent event(QEvent::MouseMove, QPointF(global - w.geometry().topLeft()), QPointF(global),
                      Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

}  // namespace

TEST_F(OverlayTest, EdgeBandsChooseResizeOrDrag) {
    struct Case {
        QPoint press;
        const char* expect;  // "drag" or the edge that follows the pointer
    } cases[] = {
        {{10, 20}, "left"},    {{11, 20}, "drag"},  {{190, 20}, "right"}, {{189, 20}, "drag"},
        {{100, 30}, "bottom"}, {{100, 29}, "drag"}, {{100, 10}, "top"},   {{100, 11}, "drag"},
    };
    // On a 200 by 40 window, x up to 10 grabs the left edge and from 190 the right, y up to 10 the
    // top and from 30 the bottom; anything between drags.
    for (const auto& c : cases) {
        // A fresh overlay per case, because every case moves or resizes it.
        OverlayWindow overlay("F9", options());
        overlay.setGeometry(300, 300, 200, 40);
        overlay.show();  // resize events reach a shown window only
        const QRect before = overlay.geometry();
        send_mouse(overlay, QEvent::MouseButtonPress, c.press, Qt::LeftButton, Qt::LeftButton);
        // The pointer moves 30 left and 15 up from the press point; a drag shifts the whole window
        // by that, a resize moves only the grabbed edge to the pointer.
        const QPoint target = before.topLeft() + c.press + QPoint(-30, -15);
        send_move_global(overlay, target, Qt::LeftButton);
        const QRect after = overlay.geometry();
        const std::string expect = c.expect;
        if (expect == "drag") {
            EXPECT_EQ(after, before.translated(-30, -15)) << c.press.x() << "," << c.press.y();
        } else if (expect == "left") {
            EXPECT_EQ(after.left(), target.x());
            EXPECT_EQ(after.right(), before.right());
        } else if (expect == "right") {
            EXPECT_EQ(after.right(), target.x());
            EXPECT_EQ(after.left(), before.left());
        } else if (expect == "top") {
            EXPECT_EQ(after.top(), target.y());
            EXPECT_EQ(after.bottom(), before.bottom());
        } else if (expect == "bottom") {
            // The bottom cannot rise above top plus 29, the 30 pixel minimum height: pressed at y
            // 30 the target is 315, above 329, so the bottom stays at 329.
            EXPECT_EQ(after.bottom(), std::max(target.y(), before.top() + 29));
            EXPECT_EQ(after.top(), before.top());
        }
        // The label is resized with the window in every case.
        EXPECT_EQ(overlay.label()->size(), overlay.size());
        send_mouse(overlay, QEvent::MouseButtonRelease, c.press, Qt::LeftButton, Qt::NoButton);
    }
}

TEST_F(OverlayTest, ResizeNeverGoesBelowTheMinimumAgainstTheFixedEdge) {
    struct Case {
        QPoint press;
        QPoint pointer_offset;  // from the window's top-left, global
        QRect expected;
    } cases[] = {
        {{5, 20}, {400, 20}, QRect(400, 300, 100, 40)},      // left edge past the right one
        {{195, 20}, {-300, 20}, QRect(300, 300, 100, 40)},   // right edge past the left one
        {{100, 5}, {100, 300}, QRect(300, 310, 200, 30)},    // top edge below the bottom one
        {{100, 35}, {100, -300}, QRect(300, 300, 200, 30)},  // bottom edge above the top one
        {{195, 35}, {-50, -50}, QRect(300, 300, 100, 30)},   // corner: both minimums
    };
    // Each dragged edge stops where the window reaches its 100 by 30 minimum against the opposite
    // edge: dragging the left edge to 700 keeps the right at 499, so the left stops at 400.
    for (const auto& c : cases) {
        OverlayWindow overlay("F9", options());
        overlay.setGeometry(300, 300, 200, 40);
        overlay.show();
        send_mouse(overlay, QEvent::MouseButtonPress, c.press, Qt::LeftButton, Qt::LeftButton);
        send_move_global(overlay, QPoint(300, 300) + c.pointer_offset, Qt::LeftButton);
        EXPECT_EQ(overlay.geometry(), c.expected) << c.press.x() << "," << c.press.y();
        EXPECT_EQ(overlay.label()->size(), overlay.size());
    }
}

TEST_F(OverlayTest, OtherButtonsOnlyShowTheResizeCursor) {
    OverlayWindow overlay("F9", options());
    overlay.setGeometry(300, 300, 200, 40);
    const QRect before = overlay.geometry();
    // A right press starts no drag or resize; moves with the right button held only set the cursor
    // by band: corners get diagonal cursors, side bands horizontal or vertical ones, the middle
    // the arrow.
    send_mouse(overlay, QEvent::MouseButtonPress, {5, 5}, Qt::RightButton, Qt::RightButton);
    struct Case {
        QPoint at;
        Qt::CursorShape shape;
    } cases[] = {{{5, 5}, Qt::SizeFDiagCursor},
                 {{195, 5}, Qt::SizeBDiagCursor},
                 {{5, 20}, Qt::SizeHorCursor},
                 {{100, 35}, Qt::SizeVerCursor},
                 {{100, 20}, Qt::ArrowCursor}};
    for (const auto& c : cases) {
        send_mouse(overlay, QEvent::MouseMove, c.at, Qt::NoButton, Qt::RightButton);
        EXPECT_EQ(overlay.cursor().shape(), c.shape) << c.at.x() << "," << c.at.y();
    }
    EXPECT_EQ(overlay.geometry(), before);
    send_mouse(overlay, QEvent::MouseMove, {5, 20}, Qt::NoButton, Qt::RightButton);
    send_mouse(overlay, QEvent::MouseButtonRelease, {5, 20}, Qt::RightButton, Qt::NoButton);
    // Releasing the right button puts the arrow back even over an edge band.
    EXPECT_EQ(overlay.cursor().shape(), Qt::ArrowCursor);

    // A right click during a left drag ends the drag.
    send_mouse(overlay, QEvent::MouseButtonPress, {50, 20}, Qt::LeftButton, Qt::LeftButton);
    // The release names the right button while the left is still held, yet it ends the drag, so
    // the later move leaves the geometry as before.
    send_mouse(overlay, QEvent::MouseButtonRelease, {50, 20}, Qt::RightButton, Qt::LeftButton);
    send_move_global(overlay, QPoint(100, 100), Qt::LeftButton);
    EXPECT_EQ(overlay.geometry(), before);
}
