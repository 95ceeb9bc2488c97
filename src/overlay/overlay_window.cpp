/*
 * Runs the overlay's three-state cycle. A global hotkey press comes from HotkeyListener's thread
 * through _emit_hotkey_signal and reaches handle_hotkey_press on the GUI thread as hotkey_pressed.
 * That handler moves READY to RECORDING, placing the window above the pointer, and RECORDING to
 * ON_COOLDOWN; when the cooldown timer fires, end_cooldown returns to READY. set_state restyles
 * the label and starts or stops the hide and cooldown timers, and the hide timer, which starts the
 * fade, runs only in READY. text_visible_ and hidden_by_fade_ track fading and re-showing, while
 * closed_ keeps a closed window hidden.
 */
#include "overlay/overlay_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFont>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QThread>
#include <QTimer>

#include "overlay/hotkey_capture_gate.h"
#include "overlay/hotkey_listener.h"
#include "overlay/overlay_placement.h"

namespace wrenfold {

namespace {
// How far above the pointer the overlay's top goes: its default height plus a gap.
constexpr int PLACEMENT_MARGIN = 25;
}  // namespace

std::string_view to_string(OverlayState state) {
    switch (state) {
        case OverlayState::READY:
            return "OverlayState.READY";
        case OverlayState::RECORDING:
            return "OverlayState.RECORDING";
        case OverlayState::ON_COOLDOWN:
            return "OverlayState.ON_COOLDOWN";
    }
    // Only an out-of-range value, which needs a cast, reaches this fallback to READY's text.
    return "OverlayState.READY";
}

OverlayWindow::OverlayWindow(const QString& hotkey) : OverlayWindow(hotkey, Options{}) {}

OverlayWindow::OverlayWindow(const QString& hotkey, Options options)
    : QWidget(nullptr), options_(std::move(options)) {
    // The label exists before the timers, animation and listener that change it. The listener
    // starts only after its signals are connected, and the constructor ends by arming the hide
    // timer in READY.
    _init_attributes();
    _setup_window();
    _setup_label();
    _setup_timers();
    _setup_animations();
    _setup_hotkey_listener(hotkey);
    _start_hide_timer();
}

OverlayWindow::~OverlayWindow() {
    // Join the listener's threads while the whole object still exists: a press in flight
    // emits hotkey_pressed on it.
    hotkey_listener_.reset();
}

void OverlayWindow::_init_attributes() {
    // A cooldown_start_time_ of 0 means no cooldown is running; _update_countdown_display relies
    // on this.
    text_visible_ = true;
    current_state_ = OverlayState::READY;
    countdown_base_text_.clear();
    cooldown_start_time_ = 0.0;
}

void OverlayWindow::_setup_window() {
    setWindowTitle(QStringLiteral("Wrenfold Overlay"));
    // The window stays at (200, 200) until handle_hotkey_press stores a position above the
    // pointer.
    setGeometry(200, 200, OverlayConstants::DEFAULT_WIDTH, OverlayConstants::DEFAULT_HEIGHT);
    // The overlay must never take the keyboard focus: the dictated text is typed into
    // whatever window has it. Some window managers (fluxbox) focus new tool windows unless
    // they refuse focus outright.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                   Qt::WindowDoesNotAcceptFocus);
    // With a translucent background, only the label's rounded, semi-transparent rectangle is
    // painted.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowOpacity(OverlayConstants::VISIBLE_OPACITY);
    setMinimumSize(OverlayConstants::MIN_WIDTH, OverlayConstants::MIN_HEIGHT);
}

void OverlayWindow::_setup_label() {
    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    QFont font(QStringLiteral("Arial"), OverlayConstants::FONT_SIZE);
    font.setWeight(QFont::Bold);
    label_->setFont(font);
    // Server texts (transcription errors) are shown as they are, never as rich text.
    label_->setTextFormat(Qt::PlainText);
    _apply_ready_style();
    label_->resize(size());
}

void OverlayWindow::_setup_timers() {
    hide_timer_ = new QTimer(this);
    // hide_timer_ fires once and starts the fade. The countdown timer repeats every
    // countdown_interval_ms until _stop_countdown_display stops it.
    connect(hide_timer_, &QTimer::timeout, this, &OverlayWindow::fade_out);
    hide_timer_->setSingleShot(true);
    countdown_display_timer_ = new QTimer(this);
    connect(countdown_display_timer_, &QTimer::timeout, this,
            &OverlayWindow::_update_countdown_display);
    countdown_display_timer_->setSingleShot(false);
}

void OverlayWindow::_setup_animations() {
    // fade_out sets the start and end values before each run.
    fade_animation_ = new QPropertyAnimation(this, "windowOpacity", this);
    fade_animation_->setDuration(options_.fade_duration_ms);
    fade_animation_->setEasingCurve(QEasingCurve::InOutQuad);
    // An X11 window at opacity 0 still takes clicks: hide it once it has faded.
    connect(fade_animation_, &QPropertyAnimation::finished, this, [this] {
        // A false text_visible_ means no show_window came in since fade_out. hidden_by_fade_ then
        // tells show_window to call show() again.
        if (!text_visible_ && isVisible()) {
            hidden_by_fade_ = true;
            hide();
        }
    });
}

void OverlayWindow::_setup_hotkey_listener(const QString& hotkey) {
    // Both connections are made before the listener starts, so the first press already has its
    // receiver.
    connect(this, &OverlayWindow::hotkey_pressed, this, &OverlayWindow::handle_hotkey_press);
    connect(this, &OverlayWindow::countdown_requested, this,
            &OverlayWindow::start_countdown_display);
    // The callback runs on the listener's thread and only emits a signal, so no widget is touched
    // there.
    hotkey_listener_ =
        std::make_unique<HotkeyListener>([this](int x, int y) { _emit_hotkey_signal(x, y); },
                                         hotkey.toStdString(), options_.hotkey_facility);
    hotkey_listener_->start();
}

void OverlayWindow::_emit_hotkey_signal(int x, int y) {
    // Keys pressed while the hotkey button captures belong to the capture.
    if (hotkey_capture_gate::should_ignore_activation()) return;
    emit hotkey_pressed(x, y);
}

bool OverlayWindow::update_hotkey(const QString& new_hotkey) {
    if (!hotkey_listener_) return false;
    return hotkey_listener_->update_hotkey(new_hotkey.toStdString());
}

void OverlayWindow::set_text(const QString& text) {
    if (QThread::currentThread() != thread()) {
        // Queued calls to one receiver run in the order they were posted.
        QMetaObject::invokeMethod(
            this, [this, text] { label_->setText(text); }, Qt::QueuedConnection);
        return;
    }
    label_->setText(text);
}

void OverlayWindow::set_color(const QString& background_color, const QString& text_color) {
    // The whole stylesheet is rebuilt on each call, so colours replace the old ones instead of
    // piling up. For example, set_color("red") gives background-color: red; color: white;
    // border-radius: 5px; padding: 8px.
    label_->setStyleSheet(
        QStringLiteral("\n            QLabel {\n                background-color: ") +
        background_color + QStringLiteral(";\n                color: ") + text_color +
        QStringLiteral(";\n                border-radius: ") +
        QString::number(OverlayConstants::BORDER_RADIUS) +
        QStringLiteral("px;\n                padding: ") +
        QString::number(OverlayConstants::PADDING) +
        QStringLiteral("px;\n            }\n        "));
}

QString OverlayWindow::text() const { return label_->text(); }
bool OverlayWindow::is_hide_timer_active() const { return hide_timer_ && hide_timer_->isActive(); }
bool OverlayWindow::is_cooldown_running() const {
    return cooldown_timer_ && cooldown_timer_->isActive();
}
bool OverlayWindow::is_countdown_active() const {
    return countdown_display_timer_ && countdown_display_timer_->isActive();
}

void OverlayWindow::closeEvent(QCloseEvent* event) {
    if (cooldown_timer_) cooldown_timer_->stop();
    if (hide_timer_) hide_timer_->stop();
    if (countdown_display_timer_) countdown_display_timer_->stop();
    if (hotkey_listener_) hotkey_listener_->stop();
    // The timers and the listener are stopped first. closed_ then keeps show_window from calling
    // show() on the closed window.
    closed_ = true;
    QWidget::closeEvent(event);
}

// --- states, visibility and countdown ---

void OverlayWindow::handle_hotkey_press(int x, int y) {
    // show_window runs first, so a press during a fade brings the window back. A press in
    // ON_COOLDOWN only shows the window and leaves the cooldown running.
    show_window();
    if (current_state_ == OverlayState::READY) {
        // The position is computed only on the READY press, so it holds for the whole cycle. The
        // top goes DEFAULT_HEIGHT + 25 = 65 logical pixels above the pointer, clamped with the
        // current, possibly resized, size().
        stored_position_ =
            place_above_pointer(QPoint(x, y), OverlayConstants::DEFAULT_HEIGHT + PLACEMENT_MARGIN,
                                size(), current_screen_areas());
        set_state(OverlayState::RECORDING);
    } else if (current_state_ == OverlayState::RECORDING) {
        set_state(OverlayState::ON_COOLDOWN);
    }
}

void OverlayWindow::set_state(OverlayState new_state) {
    current_state_ = new_state;
    // Each state change re-applies stored_position_, which undoes any drag made since the last
    // change.
    if (stored_position_) move(*stored_position_);
    show_window();
    switch (new_state) {
        case OverlayState::READY:
            // A cooldown left running would flip a later recording back to READY.
            _cancel_cooldown();
            _apply_ready_style();
            _start_hide_timer();
            break;
        case OverlayState::RECORDING:
            // RECORDING cancels the cooldown as well, and stops the hide timer so the window stays
            // up for the whole recording.
            _cancel_cooldown();
            _stop_hide_timer();
            _apply_recording_style();
            break;
        case OverlayState::ON_COOLDOWN:
            // A fresh cooldown timer starts here. The countdown text appears only once
            // start_countdown_display is called.
            _stop_hide_timer();
            _apply_cooldown_style();
            _start_cooldown_timer();
            break;
    }
}

void OverlayWindow::_apply_ready_style() {
    set_text(QStringLiteral("Wrenfold ready"));
    set_color(QStringLiteral("rgba(13, 2, 24, 200)"), QStringLiteral("white"));
}

void OverlayWindow::_apply_recording_style() {
    set_text(QStringLiteral("Recording"));
    set_color(QStringLiteral("rgba(255, 0, 0, 200)"), QStringLiteral("white"));
}

void OverlayWindow::_apply_cooldown_style() {
    set_text(QStringLiteral("Transcribing..."));
    set_color(QStringLiteral("rgba(255, 165, 0, 200)"), QStringLiteral("white"));
}

void OverlayWindow::_start_hide_timer() {
    // Restarting an active single-shot timer resets its delay, so each READY transition gets a
    // full hide_delay_ms.
    if (current_state_ == OverlayState::READY && hide_timer_)
        hide_timer_->start(options_.hide_delay_ms);
}

void OverlayWindow::_stop_hide_timer() {
    if (hide_timer_) hide_timer_->stop();
}

void OverlayWindow::fade_out() {
    // The flag stops a fade that is already under way from restarting; show_window sets it again.
    if (!text_visible_) return;
    text_visible_ = false;
    fade_animation_->setStartValue(OverlayConstants::VISIBLE_OPACITY);
    fade_animation_->setEndValue(OverlayConstants::HIDDEN_OPACITY);
    fade_animation_->start();
}

void OverlayWindow::show_window() {
    if (text_visible_) return;
    text_visible_ = true;
    if (fade_animation_->state() == QAbstractAnimation::Running) fade_animation_->stop();
    // Opacity is restored even when the window was never hidden, so a fade stopped halfway jumps
    // back to VISIBLE_OPACITY.
    setWindowOpacity(OverlayConstants::VISIBLE_OPACITY);
    if (hidden_by_fade_ && !closed_) {
        hidden_by_fade_ = false;
        show();
    }
}

void OverlayWindow::_start_cooldown_timer() {
    if (cooldown_timer_) {
        cooldown_timer_->stop();
        // deleteLater leaves the deletion to the event loop. cooldown_timer_ is a QPointer, so it
        // reads null once a timer is gone.
        cooldown_timer_->deleteLater();
    }
    // A new timer is made for each cooldown. Its start time feeds the remaining seconds shown by
    // the countdown.
    cooldown_start_time_ = _now();
    cooldown_timer_ = new QTimer(this);
    cooldown_timer_->setSingleShot(true);
    connect(cooldown_timer_, &QTimer::timeout, this, &OverlayWindow::end_cooldown);
    cooldown_timer_->start(options_.cooldown_duration_ms);
}

void OverlayWindow::_cancel_cooldown() {
    // This does not change the state, because set_state itself calls it for READY and RECORDING.
    if (!cooldown_timer_) return;
    cooldown_timer_->stop();
    cooldown_timer_->deleteLater();
    cooldown_timer_ = nullptr;
    cooldown_start_time_ = 0.0;
    _stop_countdown_display();
}

void OverlayWindow::end_cooldown() {
    if (cooldown_timer_) {
        cooldown_timer_->stop();
        cooldown_timer_->deleteLater();
        cooldown_timer_ = nullptr;
    }
    _stop_countdown_display();
    cooldown_start_time_ = 0.0;
    // When set_state(READY) then calls _cancel_cooldown, the timer is already null, so it returns
    // at once.
    set_state(OverlayState::READY);
}

void OverlayWindow::request_countdown_display(const QString& base_text) {
    // Any thread may emit. The connection made in _setup_hotkey_listener runs
    // start_countdown_display on the GUI thread.
    emit countdown_requested(base_text);
}

void OverlayWindow::start_countdown_display(const QString& base_text) {
    countdown_base_text_ = base_text;
    if (countdown_display_timer_->isActive()) countdown_display_timer_->stop();
    // The text is shown at once instead of after the first interval.
    _update_countdown_display();
    countdown_display_timer_->start(options_.countdown_interval_ms);
}

void OverlayWindow::_update_countdown_display() {
    if (!(cooldown_start_time_ > 0)) {
        _stop_countdown_display();
        return;
    }
    // Example: with a 10 000 ms cooldown started at t = 100.0 and now t = 103.4, remaining =
    // int(10 - 3.4) = 6, which shows "Transcribing (6s)" for the base text "Transcribing". At 0,
    // or with no start time, the timer stops and the label keeps its last text.
    const double elapsed_time = _now() - cooldown_start_time_;
    const double cooldown_duration_seconds = options_.cooldown_duration_ms / 1000.0;
    const int remaining_seconds =
        std::max(0, static_cast<int>(cooldown_duration_seconds - elapsed_time));
    if (remaining_seconds > 0) {
        label_->setText(countdown_base_text_ + QStringLiteral(" (") +
                        QString::number(remaining_seconds) + QStringLiteral("s)"));
    } else {
        _stop_countdown_display();
    }
}

void OverlayWindow::_stop_countdown_display() {
    if (countdown_display_timer_) countdown_display_timer_->stop();
}

double OverlayWindow::_now() const {
    // An injected wall_clock takes precedence. Otherwise milliseconds since the epoch become
    // seconds with a fraction.
    if (options_.wall_clock) return options_.wall_clock();
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace wrenfold
