#include "app/wrenfold_client.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/client_startup.h"
#include "overlay/hotkey_widget.h"
#include "window_test_support.h"

namespace wrenfold::testing {
namespace {

struct GeometryCase {
    const char* name;
    QRect available;
    QRect window;
    QPoint overlay;
};

TEST(MainWindowGeometry, CentredByTheAvailableSizeAloneAndRoundedDown) {
    const GeometryCase cases[] = {
        {"full HD", {0, 0, 1920, 1040}, {710, 370, 500, 300}, {885, 690}},
        {"task bar along the top", {0, 40, 1920, 1040}, {710, 370, 500, 300}, {885, 690}},
        {"task bar on the left", {64, 0, 1920, 1040}, {710, 370, 500, 300}, {885, 690}},
        {"odd width", {0, 0, 801, 600}, {150, 150, 500, 300}, {325, 470}},
        {"narrower than the window", {0, 0, 499, 600}, {-1, 150, 500, 300}, {174, 470}},
        {"lower than the window", {0, 0, 800, 299}, {150, -1, 500, 300}, {325, 319}},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect window = main_window_geometry(c.available);
        EXPECT_EQ(window, c.window);
        EXPECT_EQ(overlay_position(window), c.overlay);
    }
}

TEST_F(ClientWindowTest, BuildsTheWindowAndWiresEveryPart) {
    devices->devices = {{"Headset", 0, 1, 48000}, {"Built-in", 0, 2, 44100}};
    devices->default_index = 1;
    wrenfoldClient& client = build();

    EXPECT_EQ(client.windowTitle(), "Wrenfold - v.0.1.0-beta.1");
    EXPECT_FALSE(client.isVisible());  // main decides whether it is shown
    const QRect expected =
        main_window_geometry(QGuiApplication::primaryScreen()->availableGeometry());
    EXPECT_EQ(client.geometry(), expected);
    ASSERT_NE(client.indicator(), nullptr);
    EXPECT_TRUE(client.indicator()->isVisible());
    EXPECT_EQ(client.indicator()->pos(), overlay_position(expected));

    // No hotkey stored: F9 on the button and on the listener.
    EXPECT_EQ(client.hotkey_button()->get_hotkey(), "F9");
    EXPECT_TRUE(wait_until(
        [&] { return fake_hotkeys->armed_chords() == std::vector<std::string>{"<120>"}; }));
    // The recorder starts on the system default, and the list filling stores and uses it.
    EXPECT_EQ(recorder_devices, (std::vector<std::optional<int>>{1, 1}));
    EXPECT_EQ(client.device_dropdown()->currentText(), "Built-in (Default)");
    EXPECT_EQ(stored("device.selected_device_id"), 1);

    ASSERT_NE(client.system_tray(), nullptr);
    EXPECT_EQ(client.system_tray()->tray_icon()->toolTip(), "Wrenfold - v.0.1.0-beta.1");
    EXPECT_TRUE(logs.contains("Checking for updates... Current version: v.0.1.0-beta.1"));
}

TEST_F(ClientWindowTest, HotkeyPressDuringConstructionWaitsForTheEventLoop) {
    int enumerations = 0;
    devices->before_listing = [&] {
        // The list filling, the last step: both hotkey handlers are connected by now.
        if (++enumerations != 2) return;
        // The listener arms its chord on its own thread.
        poll_until([&] { return !fake_hotkeys->armed_chords().empty(); }, 5s, 1ms);
        ASSERT_EQ(fake_hotkeys->fire(10, 20), 1);
    };
    wrenfoldClient& client = build();
    ASSERT_EQ(enumerations, 2);
    // Heard, but not handled: no handler ran while the GUI thread was busy building.
    EXPECT_FALSE(client.isVisible());
    EXPECT_FALSE(client.indicator()->stored_position().has_value());

    // Signed out: the workflow, after the overlay's own handler, asks for the window.
    ASSERT_TRUE(wait_until([&] { return client.isVisible(); }));
    EXPECT_TRUE(client.indicator()->stored_position().has_value());
    EXPECT_EQ(client.indicator()->text(), "Please log in to use Wrenfold");
    EXPECT_EQ(client.indicator()->current_state(), OverlayState::READY);
}

TEST_F(ClientWindowTest, QuitRunsEveryStepInOrderThenEndsWithStatusZero) {
    wrenfoldClient& client = build();
    logs.clear();
    client.quit_application();

    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(client.indicator()->isVisible());
    EXPECT_TRUE(fake_hotkeys->armed_chords().empty());  // the overlay's close stops the listener
    EXPECT_FALSE(client.system_tray()->is_visible());
    const std::vector<std::string> expected = {
        "[INFO] [wrenfold.__main__] 🚪 Initiating application shutdown...",
        "[DEBUG] [wrenfold.__main__] Cleaning up recording manager...",
        "[DEBUG] [wrenfold.__main__] Closing overlay window...",
        "[DEBUG] [wrenfold.__main__] Hiding system tray...",
        "[INFO] [wrenfold.__main__] ✅ Cleanup completed, forcing application exit...",
    };
    EXPECT_EQ(main_lines(), expected);
}

TEST_F(ClientWindowTest, ExitWhileTheEventLoopRunsShutsDownOnce) {
    wrenfoldClient& client = build();
    client.show();
    ASSERT_TRUE(wait_until([&] { return client.isVisible(); }));
    logs.clear();
    // The tray's "Exit": the application's quit closes the (shown) window on its way out.
    QTimer::singleShot(0, &client, [&] { client.quit_application(); });
    QTimer guard;  // a quit the close refused would leave the loop running
    guard.callOnTimeout([] { QCoreApplication::exit(1); });
    guard.start(10s);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    EXPECT_EQ(exits, std::vector<int>{0});
    std::size_t shutdowns = 0;
    for (const std::string& line : main_lines()) {
        shutdowns += line.find("Initiating application shutdown") != std::string::npos;
    }
    EXPECT_EQ(shutdowns, 1u);
}

// Offscreen has no system tray, so the window has no visible icon to fall back on.
TEST_F(ClientWindowTest, ClosingWithoutAVisibleTrayIconQuits) {
    wrenfoldClient& client = build();
    ASSERT_FALSE(client.system_tray()->is_visible());
    client.show();
    EXPECT_FALSE(client.close());  // the close itself is refused: the window is only hidden

    EXPECT_FALSE(client.isVisible());
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(logs.contains("Initiating application shutdown"));
}

TEST_F(ClientWindowTest, TranscriptionLogKeepsFiftyCodePointsAndAlwaysAddsDots) {
    wrenfoldClient& client = build();
    const std::string fifty_emoji = [] {
        std::string text;
        for (int i = 0; i < 50; ++i) text += "😀";
        return text;
    }();
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"short text", "short text"},
        {std::string(200, 'a'), std::string(50, 'a')},
        {fifty_emoji + "tail", fifty_emoji},  // an emoji is one code point (two UTF-16 units)
        {"é" + std::string(60, 'b'), "é" + std::string(49, 'b')},
    };
    for (const auto& c : cases) {
        logs.clear();
        client.on_transcription_complete(c.text);
        EXPECT_EQ(main_lines(),
                  std::vector<std::string>{
                      "[INFO] [wrenfold.__main__] Transcription completed: " + c.logged + "..."});
    }
}

TEST(AppIcon, FirstPlaceThenTheUiFolderThenABlueSquare) {
    QTemporaryDir resources;
    QTemporaryDir program;
    const std::filesystem::path resource_dir = resources.path().toStdString();
    const std::filesystem::path program_dir = program.path().toStdString();
    std::filesystem::create_directories(program_dir / "ui");
    const auto write_image = [](const std::filesystem::path& file, Qt::GlobalColor colour) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
    };
    const auto colour_of = [](const QIcon& icon) {
        return icon.pixmap(icon.availableSizes().value(0, QSize(32, 32)))
            .toImage()
            .pixelColor(1, 1);
    };

    // Neither place: the blue square, 32 by 32.
    QIcon icon = load_app_icon_from(resource_dir, program_dir);
    EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
    EXPECT_EQ(colour_of(icon), QColor(Qt::blue));

    // A file that is no image does not count.
    std::ofstream(resource_dir / "wrenfoldlogo-256px.png") << "not a picture";
    write_image(program_dir / "ui" / "wrenfoldlogo-256px.png", Qt::green);
    EXPECT_EQ(colour_of(load_app_icon_from(resource_dir, program_dir)), QColor(Qt::green));

    write_image(resource_dir / "wrenfoldlogo-256px.png", Qt::red);
    EXPECT_EQ(colour_of(load_app_icon_from(resource_dir, program_dir)), QColor(Qt::red));
}

}  // namespace
}  // namespace wrenfold::testing
