// The main window: a small settings panel (sign-in, recording device, hotkey) and the object that
// builds, wires and owns every long-lived part of the running client.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QMetaType>
#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/version_checker.h"
#include "auth/auth_service.h"
#include "dictation/device_manager.h"
#include "dictation/recording_manager.h"
#include "foundation/config.h"
#include "overlay/overlay_window.h"
#include "overlay/system_tray.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QUrl;

// Carried by auth_completed from the callback server's thread to the GUI thread (queued, so the
// result is copied into the event).
Q_DECLARE_METATYPE(wrenfold::AuthResult)

namespace wrenfold {

class ConfigManager;
class HotkeyButton;

inline constexpr int MAIN_WINDOW_WIDTH = 500;
inline constexpr int MAIN_WINDOW_HEIGHT = 300;

// The main window's rectangle for the primary screen's available area: centred by its size
// alone, each offset rounded down. The area's origin is not added (a task bar along the top or
// left does not shift the window).
QRect main_window_geometry(const QRect& available);
// Where the overlay starts: centred (for a width of 150) 20 px below the main window.
QPoint overlay_position(const QRect& main_window);

// Seams of the main window; a default value means the real program everywhere.
struct WrenfoldClientOptions {
    // The compiled-in configuration: the Supabase project and the backend address.
    ConfigValues config;
    AuthServiceOptions auth;
    // Where the device catalogue reads the machine's devices; PortAudio when empty.
    std::function<std::unique_ptr<AudioDeviceSource>()> device_source;
    OverlayWindow::Options overlay;
    RecordingManagerOptions recording;
    // Opens a web address in the default browser and answers whether one was started;
    // QDesktopServices::openUrl when empty.
    std::function<bool(const QUrl&)> open_url;
    // Runs a modal message box and answers its result; QMessageBox::exec when empty.
    std::function<int(QMessageBox&)> run_message_box;
    // The release manifest's address and time-out.
    ReleaseCheckOptions release_check;
    // Ends the process at once with the status, the log flushed; end_process_now when empty.
    // A test's replacement returns, and so does quit_application then.
    std::function<void(int)> exit_process;
};

class wrenfoldClient : public QMainWindow, public TrayWindow {
    Q_OBJECT

public:
    // Builds everything, in the order the parts rely on, on the GUI thread; every request it
    // makes (session restore, current user, app activity, release manifest) blocks until done.
    explicit wrenfoldClient(WrenfoldClientOptions options = {});
    ~wrenfoldClient() override;

    void on_transcription_complete(const std::string& transcription);

    // Sign-in display (wrenfold_client_auth.cpp).
    void handle_login();
    void handle_logout();
    // The sign-in callback, run on the callback server's thread; touches no widget.
    AuthCallbackOutcome on_auth_callback(const std::string& code_or_token,
                                         const std::string& refresh_token = {});
    void process_auth_result(const AuthResult& result);
    // A sign-in attempt ended unfinished when its time ran out; GUI thread.
    void process_sign_in_timeout();
    void check_existing_session();
    void check_for_version_update();
    void update_ui_for_auth_state(bool authenticated,
                                  const std::optional<AuthUser>& user = std::nullopt);

    // Device and hotkey choice (wrenfold_client_devices.cpp).
    void setup_device_selection();
    void refresh_device_list();
    void on_device_changed(int index);
    void on_hotkey_changed(const QString& hotkey);

    void show_window() override;
    void quit_application() override;
    QWidget* tray_parent_widget() override { return this; }

    // The parts, for start-up and tests.
    ConfigManager& config_manager() { return *config_manager_; }
    AuthService& auth_service() { return *auth_service_; }
    DeviceManager& device_manager() { return *device_manager_; }
    OverlayWindow* indicator() { return indicator_.get(); }
    RecordingManager* recording_manager() { return recording_manager_.get(); }
    SystemTray* system_tray() { return system_tray_.get(); }
    const QIcon& app_icon() const { return app_icon_; }
    QLabel* title_label() { return title_label_; }
    QPushButton* login_button() { return login_button_; }
    QLabel* status_label() { return status_label_; }
    // The sign-in address to copy when no browser could be started; hidden otherwise.
    QLineEdit* sign_in_address() { return sign_in_address_; }
    QComboBox* device_dropdown() { return device_dropdown_; }
    HotkeyButton* hotkey_button() { return hotkey_button_; }

signals:
    void auth_completed(wrenfold::AuthResult result);
    // Emitted on the callback server's thread when the sign-in attempt's time has run out.
    void sign_in_timed_out();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    void create_indicator();
    // Replaces the status line with a plain text, and takes away the sign-in address.
    void _set_status(const QString& text);
    // Gives the window the height its rows need at its width (a status of many lines), and
    // takes back what an earlier status added once it is no longer needed.
    void _fit_height();
    // Puts the list back on the device the recorder still uses, without notifications.
    void _return_to_device_in_use();
    bool _open_url(const QUrl& url);

    WrenfoldClientOptions options_;
    // Destroyed in reverse: the tray, the workflow (it uses the overlay), the overlay, then the
    // services.
    std::unique_ptr<AuthService> auth_service_;
    std::unique_ptr<ConfigManager> config_manager_;
    std::unique_ptr<DeviceManager> device_manager_;
    QIcon app_icon_;
    QLabel* title_label_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLineEdit* sign_in_address_ = nullptr;
    QComboBox* device_dropdown_ = nullptr;
    HotkeyButton* hotkey_button_ = nullptr;
    std::unique_ptr<OverlayWindow> indicator_;
    std::unique_ptr<RecordingManager> recording_manager_;
    std::unique_ptr<SystemTray> system_tray_;
    // Set by the first quit_application: its steps run once, whatever calls it again (the
    // application's quit closes this window, for one).
    bool shutting_down_ = false;
    // The window's height before a long status made it taller, and the height it made.
    std::optional<std::pair<int, int>> status_growth_;
};

}  // namespace wrenfold
