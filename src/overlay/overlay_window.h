// The small frameless, always-on-top status window: shows whether the client is ready,
// recording or transcribing, counts down the cooldown after a recording, turns each global
// hotkey press into `hotkey_pressed` on the GUI thread, and can be dragged and resized.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QLabel;
class QPropertyAnimation;
class QTimer;

namespace wrenfold {

namespace platform {
class HotkeyFacility;
}

class HotkeyListener;

struct OverlayConstants {
    static constexpr int DEFAULT_WIDTH = 200;
    static constexpr int DEFAULT_HEIGHT = 40;
    static constexpr int MIN_WIDTH = 100;
    static constexpr int MIN_HEIGHT = 30;
    static constexpr double VISIBLE_OPACITY = 0.7;
    static constexpr double HIDDEN_OPACITY = 0.0;
    static constexpr int HIDE_DELAY_MS = 5000;
    static constexpr int FADE_DURATION_MS = 200;
    static constexpr int COOLDOWN_DURATION_MS = 10000;
    static constexpr int RESIZE_MARGIN = 10;
    static constexpr int FONT_SIZE = 10;
    static constexpr int BORDER_RADIUS = 5;
    static constexpr int PADDING = 8;
};

enum class OverlayState { READY = 1, RECORDING = 2, ON_COOLDOWN = 3 };

// "OverlayState.READY", ... as the workflow writes states into its log.
std::string_view to_string(OverlayState state);

enum class ResizeDirection {
    TOP_LEFT,
    TOP_RIGHT,
    BOTTOM_LEFT,
    BOTTOM_RIGHT,
    LEFT,
    RIGHT,
    TOP,
    BOTTOM
};

// "top-left", "right", ...: the edges a resize moves are the ones named in this text.
std::string_view to_string(ResizeDirection direction);

class OverlayWindow : public QWidget {
    Q_OBJECT

public:
    // Seams for tests (and for the workflow's tests): durations, the wall clock the countdown
    // reads, and the global-hotkey facility (the native one when empty).
    struct Options {
        int hide_delay_ms = OverlayConstants::HIDE_DELAY_MS;
        int fade_duration_ms = OverlayConstants::FADE_DURATION_MS;
        int cooldown_duration_ms = OverlayConstants::COOLDOWN_DURATION_MS;
        int countdown_interval_ms = 1000;
        // Seconds since the Unix epoch, with fraction.
        std::function<double()> wall_clock;
        std::shared_ptr<platform::HotkeyFacility> hotkey_facility;
    };

    explicit OverlayWindow(const QString& hotkey = QStringLiteral("F9"));
    OverlayWindow(const QString& hotkey, Options options);
    ~OverlayWindow() override;

    OverlayState current_state() const { return current_state_; }

    // First slot of hotkey_pressed (connected by the constructor); GUI thread.
    void handle_hotkey_press(int x, int y);
    // GUI thread.
    void set_state(OverlayState new_state);
    // Any thread: from another thread the call is queued to the GUI thread, in call order.
    void set_text(const QString& text);
    // GUI thread.
    void set_color(const QString& background_color,
                   const QString& text_color = QStringLiteral("white"));
    // Any thread: only emits countdown_requested.
    void request_countdown_display(const QString& base_text);
    // GUI thread. The listener's answer; false without a listener or when the chord could
    // not be armed.
    bool update_hotkey(const QString& new_hotkey);

    // Read-only views for the owner and for tests.
    QString text() const;
    bool text_visible() const { return text_visible_; }
    std::optional<QPoint> stored_position() const { return stored_position_; }
    bool is_hide_timer_active() const;
    bool is_cooldown_running() const;
    bool is_countdown_active() const;
    const QLabel* label() const { return label_; }

    // Slots of the timers and of countdown_requested; public so they can be connected and
    // driven directly.
    void fade_out();
    void show_window();
    void end_cooldown();
    void start_countdown_display(const QString& base_text);

signals:
    // Emitted on the keyboard listener's thread with the pointer position as the platform
    // reports it (physical pixels); receivers run queued on the GUI thread, in connection order.
    void hotkey_pressed(int x, int y);
    void countdown_requested(QString base_text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _init_attributes();
    void _setup_window();
    void _setup_label();
    void _setup_timers();
    void _setup_animations();
    void _setup_hotkey_listener(const QString& hotkey);
    void _emit_hotkey_signal(int x, int y);

    void _apply_ready_style();
    void _apply_recording_style();
    void _apply_cooldown_style();
    void _start_hide_timer();
    void _stop_hide_timer();
    void _start_cooldown_timer();
    void _cancel_cooldown();
    void _stop_countdown_display();
    void _update_countdown_display();
    QPoint _placement_above(int x, int y) const;

    bool _is_near_edge(QPoint pos) const;
    std::optional<ResizeDirection> _get_resize_direction(QPoint pos) const;
    void _set_resize_cursor(std::optional<ResizeDirection> direction);
    void _handle_resize(QMouseEvent* event);

    double _now() const;

    Options options_;
    bool text_visible_ = true;
    bool hidden_by_fade_ = false;  // hidden after a fade, shown again by show_window
    bool closed_ = false;
    OverlayState current_state_ = OverlayState::READY;
    QPointer<QTimer> cooldown_timer_;
    QTimer* hide_timer_ = nullptr;
    QTimer* countdown_display_timer_ = nullptr;
    QString countdown_base_text_;
    double cooldown_start_time_ = 0.0;
    std::optional<QPoint> stored_position_;
    std::optional<QPoint> drag_position_;
    bool resizing_ = false;
    std::optional<ResizeDirection> resize_direction_;
    QLabel* label_ = nullptr;
    QPropertyAnimation* fade_animation_ = nullptr;
    std::unique_ptr<HotkeyListener> hotkey_listener_;
};

}  // namespace wrenfold
