// The push button on which the user captures a new hotkey: a left click takes the keyboard,
// and the next complete chord becomes a hotkey string ("F9", "Ctrl+Shift+R"); Escape, a loss
// of focus or 10 s without a chord cancel.
#pragma once

#include <QPushButton>
#include <QString>
#include <map>
#include <set>

class QTimer;

namespace wrenfold {

class HotkeyButton : public QPushButton {
    Q_OBJECT

public:
    static constexpr int CAPTURE_TIMEOUT_MS = 10000;

    explicit HotkeyButton(const QString& current_hotkey = QStringLiteral("F9"),
                          QWidget* parent = nullptr);
    ~HotkeyButton() override;

    void set_hotkey(const QString& hotkey);
    QString get_hotkey() const { return current_hotkey_; }
    bool is_capturing() const { return capturing_; }
    // For tests: the capture time-out.
    void set_capture_timeout(int milliseconds) { capture_timeout_ms_ = milliseconds; }

    static const std::map<int, QString>& SUPPORTED_MODIFIERS();
    static const std::map<int, QString>& SUPPORTED_FUNCTION_KEYS();
    static const std::map<int, QString>& SUPPORTED_KEYS();

signals:
    void hotkey_changed(const QString& hotkey);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void _setup_ui();
    void _update_display();
    void _start_capture();
    void _end_capture(bool save_result = false);
    void _complete_capture(const QString& hotkey);
    QString _build_hotkey_string(int key) const;

    QString current_hotkey_;
    bool capturing_ = false;
    std::set<int> pressed_modifiers_;
    QTimer* capture_timer_ = nullptr;
    int capture_timeout_ms_ = CAPTURE_TIMEOUT_MS;
};

}  // namespace wrenfold
