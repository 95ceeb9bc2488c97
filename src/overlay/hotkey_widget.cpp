/*
 * Turns a button into a one-shot recorder of a key chord. A left click on an idle button calls
 * _start_capture, which opens hotkey_capture_gate, grabs the keyboard and arms a single-shot
 * timer. keyPressEvent and keyReleaseEvent then track the held modifiers in pressed_modifiers_. On
 * the first accepted key, _complete_capture stores the chord text and emits hotkey_changed.
 * Completion, Escape, focus loss and the time-out all end in _end_capture, and the destructor
 * closes the gate too, so each begin_capture gets exactly one end_capture.
 */
#include "overlay/hotkey_widget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include "foundation/logger_service.h"
#include "overlay/hotkey_capture_gate.h"

namespace wrenfold {

namespace {

// The function-local static fetches the logger on the first call only, not during static
// initialisation.
const Logger& log() {
    static Logger& logger = get_logger("ui.hotkey_widget");
    return logger;
}

const QString CAPTURE_TEXT = QStringLiteral("Press key combination...");

const QString CAPTURE_SHEET = QStringLiteral(
    "QPushButton { background-color: #4CAF50; color: white; border: 2px solid #45a049; padding: "
    "5px; "
    "border-radius: 3px; }");

const QString IDLE_SHEET = QStringLiteral(
    "QPushButton { background-color: #f8f9fa; color: black; border: 1px solid #ced4da; padding: "
    "5px; "
    "border-radius: 3px; }\n"
    "QPushButton:hover { background-color: #e9ecef; border-color: #adb5bd; }\n"
    "QPushButton:pressed { background-color: #dee2e6; }");

}  // namespace

// Keys are Qt key codes. Each table is built once, on the first call, and the same map is returned
// afterwards.
const std::map<int, QString>& HotkeyButton::SUPPORTED_MODIFIERS() {
    static const std::map<int, QString> table = {{Qt::Key_Control, QStringLiteral("Ctrl")},
                                                 {Qt::Key_Alt, QStringLiteral("Alt")},
                                                 {Qt::Key_Shift, QStringLiteral("Shift")}};
    return table;
}

const std::map<int, QString>& HotkeyButton::SUPPORTED_FUNCTION_KEYS() {
    // Qt::Key_F1 to Key_F12 are consecutive codes, so n = 3 maps Key_F1 + 2 = Key_F3 to "F3".
    static const std::map<int, QString> table = [] {
        std::map<int, QString> keys;
        for (int n = 1; n <= 12; ++n)
            keys[Qt::Key_F1 + n - 1] = QStringLiteral("F") + QString::number(n);
        return keys;
    }();
    return table;
}

const std::map<int, QString>& HotkeyButton::SUPPORTED_KEYS() {
    static const std::map<int, QString> table = [] {
        std::map<int, QString> keys;
        // Key_A..Key_Z and Key_0..Key_9 are consecutive codes too: 'C' maps Key_A + 2 to "C", and
        // d = 7 maps Key_0 + 7 to "7".
        for (int c = 'A'; c <= 'Z'; ++c) keys[Qt::Key_A + (c - 'A')] = QString(QChar(c));
        for (int d = 0; d <= 9; ++d) keys[Qt::Key_0 + d] = QString::number(d);
        return keys;
    }();
    return table;
}

HotkeyButton::HotkeyButton(const QString& current_hotkey, QWidget* parent)
    : QPushButton(parent), current_hotkey_(current_hotkey) {
    // The timer is parented to the button, so Qt deletes it with the button. Its timeout calls
    // _end_capture with the default false, which is a cancel.
    capture_timer_ = new QTimer(this);
    connect(capture_timer_, &QTimer::timeout, this, [this] { _end_capture(); });
    capture_timer_->setSingleShot(true);
    _setup_ui();
}

HotkeyButton::~HotkeyButton() {
    // If the button is destroyed mid-capture, this still pairs the gate's begin_capture with an
    // end_capture.
    if (capturing_) hotkey_capture_gate::end_capture();
}

void HotkeyButton::_setup_ui() {
    // StrongFocus lets setFocus in _start_capture take focus, so that focusOutEvent can later
    // cancel the capture.
    setFocusPolicy(Qt::StrongFocus);
    setMinimumWidth(120);
    setMaximumWidth(200);
    _update_display();
}

void HotkeyButton::_update_display() {
    if (capturing_) {
        setText(CAPTURE_TEXT);
        setStyleSheet(CAPTURE_SHEET);
    } else {
        setText(current_hotkey_);
        setStyleSheet(IDLE_SHEET);
    }
}

void HotkeyButton::set_hotkey(const QString& hotkey) {
    current_hotkey_ = hotkey;
    _update_display();
}

void HotkeyButton::mousePressEvent(QMouseEvent* event) {
    // Capture starts on the press, not the release. The base handler still runs, so the button
    // keeps its pressed look and its click signal.
    if (event->button() == Qt::LeftButton && !capturing_) _start_capture();
    QPushButton::mousePressEvent(event);
}

void HotkeyButton::_start_capture() {
    capturing_ = true;
    // The gate opens before the keyboard is grabbed, so activations of the global hotkey while the
    // chord is typed are dropped by the overlay's _emit_hotkey_signal.
    hotkey_capture_gate::begin_capture();
    // Modifiers left over from an earlier capture are cleared.
    pressed_modifiers_.clear();
    setFocus();
    grabKeyboard();
    _update_display();
    // capture_timeout_ms_ defaults to CAPTURE_TIMEOUT_MS (10 s), and tests can change it.
    capture_timer_->start(capture_timeout_ms_);
    log().debug("Started hotkey capture");
}

void HotkeyButton::_end_capture(bool save_result) {
    // Several paths can land here, but only the first one releases the keyboard and the gate.
    // capturing_ is cleared before clearFocus, so the focusOutEvent this triggers does not
    // re-enter.
    if (!capturing_) return;
    capturing_ = false;
    capture_timer_->stop();
    releaseKeyboard();
    clearFocus();
    hotkey_capture_gate::end_capture();
    // save_result only decides whether a cancel is logged. A captured chord has already been
    // stored by _complete_capture.
    if (!save_result) log().debug("Hotkey capture cancelled");
    _update_display();
}

void HotkeyButton::_complete_capture(const QString& hotkey) {
    current_hotkey_ = hotkey;
    // The signal goes out while capturing_ is still true, before the keyboard is released.
    emit hotkey_changed(hotkey);
    log().info("Captured hotkey: " + hotkey.toStdString());
    _end_capture(true);
}

void HotkeyButton::keyPressEvent(QKeyEvent* event) {
    if (!capturing_) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // Example: pressing Ctrl, then Shift, then R inserts both modifiers. R is in SUPPORTED_KEYS
    // with Ctrl held, so the result is "Ctrl+Shift+R".
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        _end_capture(false);
        return;
    }
    if (SUPPORTED_MODIFIERS().count(key)) {
        // Modifiers are only remembered; on their own they never complete a chord.
        pressed_modifiers_.insert(key);
        return;
    }
    if (auto it = SUPPORTED_FUNCTION_KEYS().find(key); it != SUPPORTED_FUNCTION_KEYS().end()) {
        // A function key is accepted alone ("F9") or with any of the modifiers.
        _complete_capture(pressed_modifiers_.empty() ? it->second : _build_hotkey_string(key));
        return;
    }
    if (SUPPORTED_KEYS().count(key)) {
        // The global hotkey only observes keys, so a letter or digit alone, or with Shift alone
        // (a capital, "!", "%"...), would start or stop a dictation whenever the user types.
        if (pressed_modifiers_.count(Qt::Key_Control) || pressed_modifiers_.count(Qt::Key_Alt))
            _complete_capture(_build_hotkey_string(key));
        // A letter or digit without Ctrl or Alt is swallowed, and the capture keeps running.
        return;
    }
    // Any other key, such as Tab or an arrow, leaves the capture running and gets the default
    // handling.
    QPushButton::keyPressEvent(event);
}

void HotkeyButton::keyReleaseEvent(QKeyEvent* event) {
    // A released modifier is dropped, so Ctrl pressed and released before R does not count.
    if (capturing_ && SUPPORTED_MODIFIERS().count(event->key()))
        pressed_modifiers_.erase(event->key());
    QPushButton::keyReleaseEvent(event);
}

void HotkeyButton::focusOutEvent(QFocusEvent* event) {
    // Clicking elsewhere cancels the capture and leaves current_hotkey_ unchanged.
    if (capturing_) _end_capture(false);
    QPushButton::focusOutEvent(event);
}

QString HotkeyButton::_build_hotkey_string(int key) const {
    // The names always come in the order Ctrl, Alt, Shift, whatever order the keys were pressed
    // in. The result is empty when no modifier is held or the key is in neither table.
    if (pressed_modifiers_.empty()) return {};
    QStringList names;
    if (pressed_modifiers_.count(Qt::Key_Control)) names << QStringLiteral("Ctrl");
    if (pressed_modifiers_.count(Qt::Key_Alt)) names << QStringLiteral("Alt");
    if (pressed_modifiers_.count(Qt::Key_Shift)) names << QStringLiteral("Shift");
    if (auto it = SUPPORTED_FUNCTION_KEYS().find(key); it != SUPPORTED_FUNCTION_KEYS().end()) {
        names << it->second;
    } else if (auto it2 = SUPPORTED_KEYS().find(key); it2 != SUPPORTED_KEYS().end()) {
        names << it2->second;
    } else {
        return {};
    }
    return names.join(QLatin1Char('+'));
}

}  // namespace wrenfold
