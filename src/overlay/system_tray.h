// The tray icon: tooltip with the version, a two-entry menu, double-click to bring the main
// window back, and balloon notices. It reaches the main window only through TrayWindow.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace wrenfold {

// What the tray needs of the window it serves. The window is also the Qt parent of the tray
// icon and its two actions, so they end with it.
class TrayWindow {
public:
    virtual ~TrayWindow() = default;
    virtual QWidget* tray_parent_widget() = 0;
    virtual void show_window() = 0;
    virtual void quit_application() = 0;
};

// "wrenfoldlogo-256px.png" in the "ui" folder beside the program, else a 32x32 blue square.
QIcon get_system_tray_icon();

class SystemTray {
public:
    SystemTray(TrayWindow* parent_window, const QString& app_version,
               std::optional<QIcon> app_icon = std::nullopt);
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    void show_message(const QString& title, const QString& message, int timeout = 2000);
    void hide();
    bool is_visible() const;

    // For the owner and tests.
    QSystemTrayIcon* tray_icon() const { return tray_icon_; }
    QMenu* tray_menu() const { return tray_menu_; }

private:
    void create_system_tray();
    static void tray_icon_activated(TrayWindow* window, int reason);

    TrayWindow* parent_window_;
    QString app_version_;
    std::optional<QIcon> app_icon_;
    // Both end with the window: the icon is its Qt child, and the menu, which cannot be the
    // child of a non-widget, is deleted when the icon is. The icon keeps a pointer to its menu,
    // so the menu must never go first.
    QSystemTrayIcon* tray_icon_ = nullptr;
    QMenu* tray_menu_ = nullptr;
};

}  // namespace wrenfold
