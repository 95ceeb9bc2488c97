/*
 * Builds the main window over a set device table and checks what it does with input devices and
 * the recording hotkey. Each case saves a setting through ConfigManager, builds the window, and
 * then checks three things: the recorders the fixture's factory was asked for, the "changed to"
 * log lines, and the settings file. Device cases test start-up selection and a switch whose
 * recorder cannot be made. Hotkey cases send a real mouse-and-key capture to the hotkey button,
 * then compare the chords the fake facility armed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <filesystem>

#include "app/wrenfold_client.h"
#include "foundation/app_paths.h"
#include "overlay/hotkey_listener.h"
#include "overlay/hotkey_widget.h"
#include "window_test_support.h"

namespace wrenfold::testing {
namespace {

// Index 1 has no input channels and is not listed; the default (0) is listed first.
void three_listed_devices(DeviceTable& table) {
    // With Monitor left out, the listed entries are devices 0, 2 and 3 in that order, so dropdown
    // index 2 means device 3.
    table.devices = {{"Built-in Microphone", 0, 2, 44100},
                     {"Monitor", 0, 0, 44100},
                     {"USB Headset", 0, 1, 48000},
                     {"Webcam", 0, 2, 16000}};
    table.default_index = 0;
}

// Item texts in dropdown order, so a whole list can be compared in one expectation.
std::vector<std::string> entries_of(QComboBox& list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.count(); ++i) texts.push_back(list.itemText(i).toStdString());
    return texts;
}

TEST_F(ClientWindowTest, StartUpStoresTheChosenDeviceAndMovesTheRecorderThere) {
    // Worked case: with 3 saved, the recorder is made on 0 at construction, again on default 0,
    // then on 3, giving {0, 0, 3} and two change lines.
    struct Case {
        const char* name;
        bool have_devices;
        Json saved;
        std::vector<std::optional<int>> recorders;  // the construction's, then each switch
        std::size_t writes;                         // "Device changed to: " lines
        Json stored;
        std::string current;
    } cases[] = {
        {"saved device listed third", true, 3, {0, 0, 3}, 2, 3, "Webcam"},
        {"saved device listed first", true, 0, {0, 0}, 1, 0, "Built-in Microphone (Default)"},
        {"no saved device", true, nullptr, {0, 0}, 1, 0, "Built-in Microphone (Default)"},
        {"no input device", false, nullptr, {std::nullopt}, 0, nullptr, "No input devices found"},
    };
    // Recorder list and logs are cleared before each build so the counts cover only that window.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.have_devices) three_listed_devices(*devices);
        ConfigManager().set("device.selected_device_id", c.saved);
        recorder_devices.clear();
        logs.clear();

        wrenfoldClient& client = build();
        EXPECT_EQ(recorder_devices, c.recorders);
        EXPECT_EQ(logs.count("Device changed to: "), c.writes);
        EXPECT_EQ(stored("device.selected_device_id"), c.stored);
        EXPECT_EQ(client.device_dropdown()->currentText().toStdString(), c.current);
        if (!c.have_devices) {
            EXPECT_EQ(entries_of(*client.device_dropdown()),
                      std::vector<std::string>{"No input devices found"});
        }
        // The window goes first, then the table is emptied, so the next case has devices only if
        // it fills them.
        window.reset();
        *devices = DeviceTable{};
    }
}

// The factory throws for device 3 only after the build, so the start-up recorders stay {0, 0}.
TEST_F(ClientWindowTest, DeviceTheRecorderCannotUseLeavesListAndSettingsOnTheOneInUse) {
    three_listed_devices(*devices);
    wrenfoldClient& client = build();
    ASSERT_EQ(recorder_devices, (std::vector<std::optional<int>>{0, 0}));
    unusable_device = 3;
    logs.clear();

    // The expectations right after this line need the switch to complete within this call.
    client.device_dropdown()->setCurrentIndex(2);  // "Webcam", device 3

    EXPECT_EQ(client.recording_manager()->get_current_device_id(), 0);
    EXPECT_EQ(client.device_dropdown()->currentIndex(), 0);
    EXPECT_EQ(stored("device.selected_device_id"), 0);
    EXPECT_EQ(client.device_manager().get_selected_device_id(), 0);
    // Going back raised no notification of its own.
    EXPECT_EQ(logs.count("Device changed to: "), 1u);
    // Still two recorders: the factory throws before it records a device.
    EXPECT_EQ(recorder_devices.size(), 2u);
}

// A completed capture on the hotkey button: a click, then Ctrl and R.
void capture_ctrl_r(HotkeyButton& button) {
    // Press and release make the click that starts capture; the key presses that follow form the
    // chord.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &release);
    for (const int key : {Qt::Key_Control, Qt::Key_R}) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&button, &down);
    }
}

TEST_F(ClientWindowTest, CapturedHotkeyIsStoredAndArmedOrTheOldOneStays) {
    // Chords are compared in the form parse_hotkey gives, which is what the fake facility records
    // as armed.
    const std::string f9 = HotkeyListener::parse_hotkey("F9");
    const std::string ctrl_r = HotkeyListener::parse_hotkey("Ctrl+R");
    struct Case {
        const char* name;
        bool settings_unwritable;
        bool listener_refuses;
        std::string shown;
        std::string armed;
        const char* log_line;
    } cases[] = {
        {"stored and armed", false, false, "Ctrl+R", ctrl_r, "Hotkey changed to: Ctrl+R"},
        {"settings file cannot be written", true, false, "F9", f9, "Failed to save hotkey: Ctrl+R"},
        {"listener cannot arm the chord", false, true, "F9", f9,
         "Hotkey Ctrl+R cannot be used; keeping F9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from F9 saved, so the window arms F9 when it is built.
        ConfigManager().set("hotkey.key", "F9");
        wrenfoldClient& client = build();
        // The listener arms its first chord on a thread of its own; every change after that
        // is armed on this thread before the capture returns.
        const std::vector<std::string> f9_armed{f9};
        ASSERT_TRUE(wait_until([&] { return fake_hotkeys->armed_chords() == f9_armed; }));
        const std::filesystem::path settings = client.config_manager().config_file();
        if (c.settings_unwritable) {
            // Renaming the new file over a folder fails, whoever runs the test.
            std::filesystem::remove(settings);
            std::filesystem::create_directory(settings);
        }
        // Reset on every case, so a refusal never carries over into the next one.
        hotkeys->refused_chord = c.listener_refuses ? ctrl_r : "";
        logs.clear();

        capture_ctrl_r(*client.hotkey_button());

        EXPECT_TRUE(logs.contains(c.log_line));
        EXPECT_EQ(client.hotkey_button()->text().toStdString(), c.shown);
        EXPECT_EQ(fake_hotkeys->armed_chords(), std::vector<std::string>{c.armed});
        // The folder standing in for the settings file is removed so later cases can write
        // settings again.
        if (c.settings_unwritable) {
            std::filesystem::remove(settings);
        } else {
            EXPECT_EQ(stored("hotkey.key"), c.shown);
        }
        window.reset();
    }
}

}  // namespace
}  // namespace wrenfold::testing
