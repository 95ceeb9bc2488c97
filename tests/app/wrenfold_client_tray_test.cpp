// Closing the main window on a display with a system tray (trayer).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSystemTrayIcon>

#include "app/wrenfold_client.h"
#include "window_test_support.h"

namespace wrenfold::testing {
namespace {

const QString STILL_RUNNING =
    "Wrenfold is still running in the system tray, press the hotkey to start recording.";

// The balloon Qt shows for a tray notice when no notification service runs.
QWidget* visible_notice(const QString& text) {
    // Returns the first visible balloon whose labels include the text. Hidden balloons are
    // skipped, so a notice closed in an earlier round is never found again.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || qstrcmp(widget->metaObject()->className(), "QBalloonTip") != 0)
            continue;
        for (const QLabel* label : widget->findChildren<QLabel*>()) {
            if (label->text() == text) return widget;
        }
    }
    return nullptr;
}

// Two rounds show the notice comes on every close, not only the first, and that hiding never asks
// the application to exit.
TEST_F(ClientWindowTest, ClosingWithAVisibleTrayIconHidesTheWindowWithANoticeEveryTime) {
    ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    wrenfoldClient& client = build();
    ASSERT_TRUE(client.system_tray()->is_visible());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        client.show_window();
        ASSERT_TRUE(wait_until([&] { return client.isVisible(); }));
        // close() returning false means the close event was refused: the window is hidden and not
        // destroyed.
        EXPECT_FALSE(client.close());
        EXPECT_FALSE(client.isVisible());
        QWidget* notice = nullptr;
        ASSERT_TRUE(
            wait_until([&] { return (notice = visible_notice(STILL_RUNNING)) != nullptr; }));
        // Closing the balloon means the next round can only find a fresh notice.
        notice->close();
    }
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(client.system_tray()->is_visible());
}

}  // namespace
}  // namespace wrenfold::testing
