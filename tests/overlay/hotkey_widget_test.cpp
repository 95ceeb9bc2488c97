/*
 * Drives HotkeyButton with synthetic mouse and key events sent straight to it. A left click starts
 * a capture that grabs the keyboard, shows a prompt and the capture style and opens
 * hotkey_capture_gate; a key sequence then either completes, emitting hotkey_changed once and
 * restoring the idle look, or leaves the capture running until Escape, focus loss or a time-out
 * cancels it. Each test runs in a shown, active window holding the button and a line edit that can
 * take the focus.
 */
#include "overlay/hotkey_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "overlay/hotkey_capture_gate.h"
#include "support/qt_wait.h"

using namespace wrenfold;
using wrenfold::testing::wait_until;
using namespace std::chrono_literals;

namespace {

struct Step {
    bool press;
    int key;
};
constexpr bool DOWN = true;
constexpr bool UP = false;

void left_click(QWidget& w) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &release);
}

// Events carry no modifier flags, so the button must learn Ctrl, Alt and Shift from the modifier
// key presses themselves.
void key(QWidget& w, const Step& step) {
    QKeyEvent event(step.press ? QEvent::KeyPress : QEvent::KeyRelease, step.key, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// Only the start of the idle style sheet is compared; the capture sheet is compared whole.
const QString IDLE_PREFIX = "QPushButton { background-color: #f8f9fa;";
const QString CAPTURE_SHEET =
    "QPushButton { background-color: #4CAF50; color: white; border: 2px solid #45a049; padding: "
    "5px; "
    "border-radius: 3px; }";

class HotkeyButtonTest : public ::testing::Test {
protected:
    QWidget window;
    HotkeyButton* button = new HotkeyButton("F9", &window);
    QLineEdit* other = new QLineEdit(&window);

    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(button);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        // hasFocus, checked in the tests, is true only inside the active window, so each test
        // waits for activation first.
        ASSERT_TRUE(wait_until([&] { return window.isActiveWindow(); }, 5s));
    }
};

}  // namespace

TEST_F(HotkeyButtonTest, IdleLook) {
    EXPECT_EQ(button->text(), "F9");
    EXPECT_TRUE(button->styleSheet().startsWith(IDLE_PREFIX));
    EXPECT_EQ(button->minimumWidth(), 120);
    EXPECT_EQ(button->maximumWidth(), 200);
    EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
    button->set_hotkey("Q");  // shown unchanged, whatever it is
    EXPECT_EQ(button->text(), "Q");
}

TEST_F(HotkeyButtonTest, KeySequencesBecomeHotkeyStrings) {
    // Results list modifiers as Ctrl, Alt, Shift whatever the press order, a repeated Ctrl counts
    // once, and a released Ctrl no longer applies: Ctrl down, Ctrl up, R is a lone letter and is
    // refused.
    struct Case {
        std::vector<Step> steps;
        const char* result;  // nullptr: the capture goes on
    } cases[] = {
        {{{DOWN, Qt::Key_F5}}, "F5"},
        {{{DOWN, Qt::Key_Control}, {DOWN, Qt::Key_F5}}, "Ctrl+F5"},
        {{{DOWN, Qt::Key_Shift}, {DOWN, Qt::Key_Control}, {DOWN, Qt::Key_A}}, "Ctrl+Shift+A"},
        {{{DOWN, Qt::Key_Shift}, {DOWN, Qt::Key_Alt}, {DOWN, Qt::Key_Control}, {DOWN, Qt::Key_F12}},
         "Ctrl+Alt+Shift+F12"},
        {{{DOWN, Qt::Key_Alt}, {DOWN, Qt::Key_Shift}, {DOWN, Qt::Key_7}}, "Alt+Shift+7"},
        {{{DOWN, Qt::Key_Control}, {DOWN, Qt::Key_Control}, {DOWN, Qt::Key_0}}, "Ctrl+0"},
        {{{DOWN, Qt::Key_F9}}, "F9"},  // the same hotkey still completes and emits
        {{{DOWN, Qt::Key_Shift}, {DOWN, Qt::Key_F5}}, "Shift+F5"},
        {{{DOWN, Qt::Key_R}}, nullptr},  // a lone letter would fire while typing
        {{{DOWN, Qt::Key_5}}, nullptr},
        {{{DOWN, Qt::Key_Shift}, {DOWN, Qt::Key_A}}, nullptr},  // so would a capital
        {{{DOWN, Qt::Key_Shift}, {DOWN, Qt::Key_7}}, nullptr},
        {{{DOWN, Qt::Key_Control}, {UP, Qt::Key_Control}, {DOWN, Qt::Key_R}}, nullptr},
        {{{DOWN, Qt::Key_Control}, {DOWN, Qt::Key_Alt}}, nullptr},
        {{{DOWN, Qt::Key_Space}}, nullptr},
        {{{DOWN, Qt::Key_Control}, {DOWN, Qt::Key_F13}}, nullptr},
    };
    // Each case starts from F9 and an idle button; a case that leaves the capture running is ended
    // with Escape so the next click starts a fresh capture.
    for (const auto& c : cases) {
        button->set_hotkey("F9");
        QSignalSpy spy(button, &HotkeyButton::hotkey_changed);
        left_click(*button);
        ASSERT_TRUE(button->is_capturing());
        EXPECT_EQ(QWidget::keyboardGrabber(), button);
        EXPECT_EQ(button->text(), "Press key combination...");
        EXPECT_EQ(button->styleSheet(), CAPTURE_SHEET);
        // While capturing, the shared gate reports a capture, which is what makes the overlay
        // ignore hotkey presses in the overlay tests.
        EXPECT_TRUE(hotkey_capture_gate::is_capturing());
        ::testing::internal::CaptureStderr();
        for (const auto& step : c.steps) key(*button, step);
        const std::string log_text = ::testing::internal::GetCapturedStderr();
        // On completion the button emits once, shows the result, drops focus and the grab, logs
        // 'Captured hotkey:' and closes the gate.
        if (c.result) {
            ASSERT_EQ(spy.count(), 1) << c.result;
            EXPECT_EQ(spy.at(0).at(0).toString(), c.result);
            EXPECT_FALSE(button->is_capturing());
            EXPECT_EQ(button->text(), c.result);
            EXPECT_TRUE(button->styleSheet().startsWith(IDLE_PREFIX));
            EXPECT_FALSE(button->hasFocus());
            EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
            EXPECT_NE(log_text.find(std::string("Captured hotkey: ") + c.result), std::string::npos)
                << log_text;
            EXPECT_FALSE(hotkey_capture_gate::is_capturing());
        } else {
            EXPECT_EQ(spy.count(), 0);
            EXPECT_TRUE(button->is_capturing());
            EXPECT_EQ(button->text(), "Press key combination...");
            EXPECT_EQ(QWidget::keyboardGrabber(), button);
            key(*button, {DOWN, Qt::Key_Escape});
            EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
        }
    }
}

TEST_F(HotkeyButtonTest, EscapeFocusLossAndTimeOutCancel) {
    QSignalSpy spy(button, &HotkeyButton::hotkey_changed);

    left_click(*button);
    ::testing::internal::CaptureStderr();
    // Escape cancels even with Ctrl held, logs the cancel and restores the previous text.
    key(*button, {DOWN, Qt::Key_Control});
    key(*button, {DOWN, Qt::Key_Escape});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Hotkey capture cancelled"),
              std::string::npos);
    EXPECT_FALSE(button->is_capturing());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(button->text(), "F9");

    left_click(*button);
    ASSERT_TRUE(button->hasFocus());
    EXPECT_EQ(QWidget::keyboardGrabber(), button);
    other->setFocus();  // the user clicks into another field
    // Losing focus ends the capture, though not necessarily within setFocus itself, hence the
    // wait.
    ASSERT_TRUE(wait_until([&] { return !button->is_capturing(); }, 5s));
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(button->text(), "F9");

    // A 20 ms time-out ends the capture by itself with no key pressed, leaving text and focus as
    // before and emitting nothing.
    button->set_capture_timeout(20);
    left_click(*button);
    left_click(*button);  // a second click neither restarts the capture nor its time-out
    EXPECT_EQ(QWidget::keyboardGrabber(), button);
    ASSERT_TRUE(wait_until([&] { return !button->is_capturing(); }, 5s));
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(button->text(), "F9");
    EXPECT_FALSE(button->hasFocus());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(hotkey_capture_gate::is_capturing());
}

TEST_F(HotkeyButtonTest, ARevertMadeBySlotIsWhatTheFaceShows) {
    // The slot reverts the hotkey while the signal is being emitted; the face must show F2, so the
    // button does not write the captured text after emitting.
    QObject::connect(button, &HotkeyButton::hotkey_changed, button,
                     [&](const QString&) { button->set_hotkey("F2"); });
    left_click(*button);
    key(*button, {DOWN, Qt::Key_Control});
    key(*button, {DOWN, Qt::Key_R});
    EXPECT_EQ(button->text(), "F2");
    EXPECT_EQ(button->get_hotkey(), "F2");
}

TEST_F(HotkeyButtonTest, OtherMouseButtonsDoNotCapture) {
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    // Neither a right click nor Space while focused starts a capture; only a left click does.
    QApplication::sendEvent(button, &right);
    EXPECT_FALSE(button->is_capturing());
    button->setFocus();
    key(*button, {DOWN, Qt::Key_Space});
    EXPECT_FALSE(button->is_capturing());
}
