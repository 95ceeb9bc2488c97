/*
 * Tests the tray wiring of SystemTray against a fake window whose TrayWindow callbacks only count
 * calls, so each menu action or icon activation is checked through those counters. Whether the
 * display has a tray is taken from the WRENFOLD_TEST_TRAY variable. With it, the icon is expected
 * to be visible and a message to appear as Qt's balloon, which balloon_showing finds by scanning
 * visible top-level widgets for labels holding both texts. Without it, the icon stays hidden and
 * messages are dropped. The other tests compare the blue fallback icon with a handed-in one, and
 * check that the icon and its menu stay owned by the window after the SystemTray object is gone.
 */
#include "overlay/system_tray.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <memory>

#include "support/qt_wait.h"

using namespace wrenfold;
using wrenfold::testing::wait_until;
using namespace std::chrono_literals;

namespace {

class FakeMainWindow : public QWidget, public TrayWindow {
public:
    int shown = 0;
    int quits = 0;
    QWidget* tray_parent_widget() override { return this; }
    void show_window() override { ++shown; }
    void quit_application() override { ++quits; }
};

// Only the variable's presence matters; its value is never read.
bool display_has_tray() { return std::getenv("WRENFOLD_TEST_TRAY") != nullptr; }

// A shown top-level window (Qt's balloon tip) that carries both texts.
bool balloon_showing(const QString& title, const QString& message) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        bool has_title = false;
        bool has_message = false;
        // Title and message may sit in different labels, but both must be found within the same
        // window.
        for (const QLabel* label : widget->findChildren<QLabel*>()) {
            has_title = has_title || label->text() == title;
            has_message = has_message || label->text() == message;
        }
        if (has_title && has_message) return true;
    }
    return false;
}

}  // namespace

TEST(SystemTray, IconTooltipMenuAndActivation) {
    // With a tray, waits up to 5 s for it to become available before building the icon, so that
    // is_visible below reflects a live tray.
    if (display_has_tray()) {
        // trayer may still be claiming the tray selection.
        ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5s));
    }
    FakeMainWindow window;
    SystemTray tray(&window, "v.0.1.0-beta.1");
    ASSERT_NE(tray.tray_icon(), nullptr);
    // The icon is parented to the window, so Qt deletes it with the window and not with
    // SystemTray; the last test depends on this.
    EXPECT_EQ(tray.tray_icon()->parent(), &window);
    EXPECT_EQ(tray.tray_icon()->toolTip(), "Wrenfold - v.0.1.0-beta.1");
    // The icon is visible only when the environment says a tray exists.
    EXPECT_EQ(tray.is_visible(), display_has_tray());

    const auto actions = tray.tray_menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Show main window");
    EXPECT_EQ(actions[1]->text(), "Exit");
    EXPECT_EQ(actions[0]->parent(), &window);
    actions[0]->trigger();
    EXPECT_EQ(window.shown, 1);
    actions[1]->trigger();
    EXPECT_EQ(window.quits, 1);

    // Trigger, MiddleClick and Context leave shown at 1; only DoubleClick raises it to 2.
    emit tray.tray_icon()->activated(QSystemTrayIcon::Trigger);
    emit tray.tray_icon()->activated(QSystemTrayIcon::MiddleClick);
    emit tray.tray_icon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(window.shown, 1);
    emit tray.tray_icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(window.shown, 2);

    const QString notice =
        "Wrenfold is still running in the system tray, press the hotkey to start recording.";
    tray.show_message("Wrenfold", notice);
    if (display_has_tray()) {
        // Without a notification service Qt shows its own balloon beside the icon.
        ASSERT_TRUE(wait_until([&] { return balloon_showing("Wrenfold", notice); }, 5s));
    } else {
        EXPECT_FALSE(balloon_showing("Wrenfold", notice));  // no tray: the notice is dropped
    }
    tray.hide();
    EXPECT_FALSE(tray.is_visible());
    // Hiding the icon also takes the balloon away within 5 s.
    EXPECT_TRUE(wait_until([&] { return !balloon_showing("Wrenfold", notice); }, 5s));
    tray.show_message("Wrenfold", "dropped");  // after hide: nothing, no failure
    // Gives a balloon a chance to be shown before the check, so its absence is not only a matter
    // of timing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(balloon_showing("Wrenfold", "dropped"));
    EXPECT_EQ(window.quits, 1);
}

TEST(SystemTray, IconHandedInOrTheBlueSquare) {
    const QImage fallback = get_system_tray_icon().pixmap(32, 32).toImage();
    ASSERT_EQ(fallback.size(), QSize(32, 32));
    // With no icon handed in, the fallback is a solid blue 32x32 image, checked at two opposite
    // corners.
    EXPECT_EQ(fallback.pixelColor(0, 0), QColor(0, 0, 255));
    EXPECT_EQ(fallback.pixelColor(31, 31), QColor(0, 0, 255));

    FakeMainWindow window;
    QPixmap red(16, 16);
    red.fill(Qt::red);
    const QIcon handed(red);
    // A handed-in icon replaces the fallback, so its red shows at pixel (0, 0); the SystemTray
    // built without one still gets blue.
    SystemTray tray(&window, "v1", handed);
    EXPECT_EQ(tray.tray_icon()->icon().pixmap(16, 16).toImage().pixelColor(0, 0),
              QColor(255, 0, 0));
    SystemTray without(&window, "v1");
    EXPECT_EQ(without.tray_icon()->icon().pixmap(32, 32).toImage().pixelColor(5, 5),
              QColor(0, 0, 255));
}

TEST(SystemTray, MenuLivesAsLongAsTheIcon) {
    auto window = std::make_unique<FakeMainWindow>();
    QPointer<QSystemTrayIcon> icon;
    QPointer<QMenu> menu;
    {
        // The SystemTray is destroyed at the end of this block while the window lives on.
        SystemTray tray(window.get(), "v1");
        icon = tray.tray_icon();
        menu = tray.tray_menu();
    }
    // The icon belongs to the window and outlives the SystemTray: its menu must still be there.
    ASSERT_TRUE(icon);
    ASSERT_TRUE(menu);
    EXPECT_EQ(icon->contextMenu(), menu.data());
    menu->actions()[0]->trigger();
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    // shown is 2: one from the menu action and one from the double click, both after SystemTray is
    // gone.
    EXPECT_EQ(window->shown, 2);
    menu->actions()[1]->trigger();
    EXPECT_EQ(window->quits, 1);

    window.reset();
    // Resetting the window deletes the icon, and the QPointers turn null for it and for its menu.
    EXPECT_FALSE(icon);
    EXPECT_FALSE(menu);  // and it goes with the icon
}
