/*
 * Builds a tray icon for a window known only through TrayWindow. The constructor creates the icon,
 * the tooltip and the two-action menu at once. The icon is a Qt child of the window's widget and
 * the menu is deleted with the icon, so this object frees neither. Every handler calls the window,
 * never this object, and the remaining methods act on the icon only while it exists.
 */
#include "overlay/system_tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

namespace wrenfold {

QIcon get_system_tray_icon() {
    // A native build has no packaged resource directory: the search starts in "ui".
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("ui/wrenfoldlogo-256px.png"));
    // isFile rejects both a missing path and a directory of that name; the fallback square keeps
    // the icon from being null.
    if (QFileInfo(path).isFile()) return QIcon(path);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::blue);
    return QIcon(pixmap);
}

SystemTray::SystemTray(TrayWindow* parent_window, const QString& app_version,
                       std::optional<QIcon> app_icon)
    : parent_window_(parent_window), app_version_(app_version), app_icon_(std::move(app_icon)) {
    create_system_tray();
}

SystemTray::~SystemTray() = default;

void SystemTray::create_system_tray() {
    // A null icon handed in counts as none: the tray would otherwise show an empty slot.
    const QIcon icon = app_icon_ && !app_icon_->isNull() ? *app_icon_ : get_system_tray_icon();
    QWidget* parent = parent_window_->tray_parent_widget();
    tray_icon_ = new QSystemTrayIcon(parent);
    tray_icon_->setIcon(icon);
    tray_icon_->setToolTip(QStringLiteral("Wrenfold - ") + app_version_);

    tray_menu_ = new QMenu();
    // Ties the menu's deletion to the icon's. The QPointer turns null if the menu was already
    // deleted, and deleting null does nothing.
    QObject::connect(tray_icon_, &QObject::destroyed, tray_icon_,
                     [menu = QPointer<QMenu>(tray_menu_)] { delete menu.data(); });
    // The menu and the icon may outlive this object (they end with the window), so their
    // handlers reach the window directly, never through `this`.
    TrayWindow* window = parent_window_;
    auto* show_action = new QAction(QStringLiteral("Show main window"), parent);
    QObject::connect(show_action, &QAction::triggered, show_action,
                     [window] { window->show_window(); });
    tray_menu_->addAction(show_action);
    auto* exit_action = new QAction(QStringLiteral("Exit"), parent);
    QObject::connect(exit_action, &QAction::triggered, exit_action,
                     [window] { window->quit_application(); });
    tray_menu_->addAction(exit_action);
    tray_icon_->setContextMenu(tray_menu_);

    QObject::connect(tray_icon_, &QSystemTrayIcon::activated, tray_icon_,
                     [window](QSystemTrayIcon::ActivationReason reason) {
                         tray_icon_activated(window, reason);
                     });
    // Without a system tray the icon stays hidden, so is_visible answers false and show_message
    // drops every notice.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_icon_->show();
}

void SystemTray::tray_icon_activated(TrayWindow* window, int reason) {
    // Only a double-click restores the window; the menu opens through setContextMenu instead.
    if (reason == QSystemTrayIcon::DoubleClick) window->show_window();
}

void SystemTray::show_message(const QString& title, const QString& message, int timeout) {
    if (tray_icon_ && tray_icon_->isVisible()) {
        tray_icon_->showMessage(title, message, QSystemTrayIcon::Information, timeout);
    }
}

void SystemTray::hide() {
    if (tray_icon_) tray_icon_->hide();
}

bool SystemTray::is_visible() const { return tray_icon_ && tray_icon_->isVisible(); }

}  // namespace wrenfold
