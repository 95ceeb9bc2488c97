// The client's start-up and shutdown as a user meets them: the real program under Xvfb with a
// window manager, a keyring, a speaking "microphone", the default browser and loopback
// stand-ins of the hosted services at its compiled-in addresses (test-env --sandbox), and a
// tray host where the test starts one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/config.h"
#include "harness/scenario.h"

using namespace wrenfold::testing;

namespace {

const std::string VERSION(wrenfold::APP_VERSION);

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stand_ins.ready()); }

    bool first_run_marked() {
        const nlohmann::json settings = read_settings();
        return settings.contains("firstRun") && settings["firstRun"].value(VERSION, false);
    }

    StandIns stand_ins;
};

TEST_F(ProgramTest, FirstRunShowsTheWindowAndStoresTheMarkLaterRunsStartHidden) {
    TrayHost tray;
    ASSERT_TRUE(tray.ready());
    {
        Client client;
        ASSERT_TRUE(client.wait_for_log("First run of " + VERSION + " - showing main window"));
        EXPECT_TRUE(poll_until(main_window_visible, 20s));
        EXPECT_TRUE(first_run_marked()) << read_settings().dump(2);
        // With the icon in a tray, closing the window only hides it.
        const auto windows = visible_windows(main_window_title());
        ASSERT_EQ(windows.size(), 1u);
        request_close(windows.front());
        EXPECT_TRUE(poll_until([] { return !main_window_visible(); }, 20s));
        EXPECT_TRUE(client.running());
        ASSERT_TRUE(choose_tray_entry("Exit"));
        EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
    }
    {
        Client client;
        ASSERT_TRUE(client.wait_for_log("Subsequent run of " + VERSION + " - starting minimized"));
        EXPECT_FALSE(main_window_visible());
        EXPECT_TRUE(poll_until([] { return tray_icon_of(CLIENT_APP).has_value(); }, 20s));
        // Mapping a window takes its time: one shown at start is mapped by now.
        EXPECT_FALSE(main_window_visible());
        ASSERT_TRUE(choose_tray_entry("Exit"));
        EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
    }
}

TEST_F(ProgramTest, ClosingTheWindowWithoutATrayHostEndsTheClient) {
    Client client;
    ASSERT_TRUE(client.wait_for_log("First run of " + VERSION));
    ASSERT_TRUE(poll_until(main_window_visible, 20s));
    request_close(visible_windows(main_window_title()).front());
    EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
    EXPECT_TRUE(client.wait_for_log("🚪 Initiating application shutdown...", 1s));
}

TEST_F(ProgramTest, FailedConfigurationCheckEndsWithStatus1BeforeAnyWindow) {
    ClientOptions unconfigured;
    unconfigured.program = WRENFOLD_UNCONFIGURED_CLIENT;
    Client client(unconfigured);
    EXPECT_EQ(client.wait_exit(30s), 1) << client.log();
    const std::string log = client.log();
    EXPECT_NE(
        log.find("[wrenfold.__main__] 🚀 Wrenfold Client starting up - File logging is active"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[CRITICAL] [wrenfold.startup] Configuration validation failed. Please check "
                 "your config settings."),
        std::string::npos)
        << log;
    // Nothing was built: no settings store, no request to any service.
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
    EXPECT_EQ(stand_ins.supabase_count("user"), 0);
    EXPECT_EQ(stand_ins.report()["manifest_requests"], 0);
}

TEST_F(ProgramTest, WithoutStandardOutputTheClientRunsAndLogsNothing) {
    TrayHost tray;
    ASSERT_TRUE(tray.ready());
    ClientOptions without_stdout;
    without_stdout.close_stdout = true;
    Client client(without_stdout);
    ASSERT_TRUE(poll_until(main_window_visible, 30s)) << client.log();
    EXPECT_TRUE(poll_until([&] { return first_run_marked(); }, 10s));
    ASSERT_TRUE(sign_in(client, stand_ins));
    ASSERT_TRUE(choose_tray_entry("Exit"));
    EXPECT_EQ(client.wait_exit(30s), 0);
    EXPECT_EQ(client.log(), "");
}

TEST_F(ProgramTest, NewerReleaseShowsTheBoxLeavingItOpensTheDownloadAndEndsBeforeTheFirstRunMark) {
    TrayHost tray;
    ASSERT_TRUE(tray.ready());
    const std::string download = std::string(wrenfold::WEBSITE_URL) + "/download/wrenfold-v0.2.0";
    const nlohmann::json latest = {{"version", "v0.2.0"},
                                   {"url", download},
                                   {"published_date", "2027-01-15"},
                                   {"notes", {"Faster typing", "<b>Bold</b> is no markup here"}}};
    stand_ins.set_manifest(200, nlohmann::json{{"wrenfold", {{"latest", latest}}}}.dump());
    Client client;
    std::vector<unsigned long> box;
    ASSERT_TRUE(poll_until(
        [&] { return !(box = visible_windows("^Mandatory Update Required$")).empty(); }, 30s))
        << client.log();
    EXPECT_TRUE(poll_until([] { return shows_label("New version available: v0.2.0"); }, 20s));
    // The notes are shown as written, never as rich text.
    EXPECT_TRUE(shows_label(
        "A new version is available and must be installed to continue using Wrenfold.\n\n"
        "What's new:\n• Faster typing\n• <b>Bold</b> is no markup here\n"));

    // The title bar's close button leads where the box's one button does.
    request_close(box.front());
    EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
    // xdg-open may still be on its way when the client has ended.
    EXPECT_TRUE(poll_until([] { return !browser_opened().empty(); }, 20s));
    EXPECT_EQ(browser_opened(), std::vector<std::string>{download});
    EXPECT_FALSE(first_run_marked()) << "the next start must count as a first run again";
}

TEST_F(ProgramTest, ExitFromTheTrayDuringARecordingDropsItAndTypesNothing) {
    TrayHost tray;
    ASSERT_TRUE(tray.ready());
    const Speech speech = make_speech("This recording must never be sent.");
    Receiver receiver;
    Client client;
    ASSERT_TRUE(client.wait_for_log("First run of " + VERSION));
    ASSERT_TRUE(sign_in(client, stand_ins));

    activate(receiver.window());
    click_at(window_centre(receiver.window()));
    ASSERT_TRUE(poll_until([&] { return receiver.focused(); }, 20s));
    press_keys("F9");
    ASSERT_TRUE(client.wait_for_log("Recording started by RecordingManager", 30s)) << client.log();
    ASSERT_TRUE(poll_until(capture_running, 30s));
    const auto player = play(speech);
    ASSERT_TRUE(player->wait(60s).has_value());
    // The main window is still open: the application's quit closes it on its way out, and the
    // shutdown runs once all the same.
    ASSERT_TRUE(main_window_visible());
    ASSERT_TRUE(choose_tray_entry("Exit"));
    EXPECT_EQ(client.wait_exit(30s), 0) << client.log();
    EXPECT_EQ(occurrences(client.log(), "🚪 Initiating application shutdown..."), 1) << client.log();

    EXPECT_TRUE(stand_ins.report()["uploads"].empty());
    // X delivers keys in order: once a key pressed now has arrived, anything the client could
    // have typed before it ended has arrived too.
    activate(receiver.window());
    press_keys("x");
    EXPECT_TRUE(receiver.wait_for_text("x", 20s))
        << "the receiver holds \"" << receiver.text() << "\"";
}

}  // namespace
