/*
 * Drives the recording workflow through the overlay's hotkey signal, with fake recorders and a
 * sign-in state the test controls. The fixture builds a real overlay and a RecordingManager whose
 * recorder factory records each build in a journal; press emits the hotkey and flushes the event
 * loop, so the overlay's own handler has moved its state before the workflow reads it. Tests then
 * check the journal counters, the overlay's state and text, the maximum-time timer and the token
 * requests. TearDown waits for worker threads before the manager is destroyed.
 */
#include "dictation/recording_manager.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "overlay/overlay_window.h"
#include "recording_test_support.h"
#include "support/log_capture.h"

namespace wrenfold::testing {
namespace {

using namespace std::chrono_literals;

// Text the overlay must show after any press made while signed out.
const QString LOGIN_TEXT = QStringLiteral("Please log in to use Wrenfold");

class RecordingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        overlay = make_test_overlay();
        journal.audio = recording_of_frames(48000);  // 3 s
        // Workers started here find no token and end at once without a request.
        auth.set_token(std::nullopt);
    }

    void TearDown() override {
        // Workers use the overlay and the sign-in double until they end.
        if (manager) {
            // The wait gives up after 20 s and fails the test instead of hanging; reset then
            // destroys the manager before the overlay and auth members it refers to.
            EXPECT_TRUE(wait_until([&] { return manager->workers_in_flight() == 0; }, 20s));
        }
        manager.reset();
    }

    // Builds the workflow under test, with a recorder for device 7 unless told otherwise. The
    // factory reads refused_device at call time, so a test may set it after building; it throws
    // for that device, so a change to it fails, and otherwise logs the build in the journal. The
    // third argument counts main-window shows, which the signed-out cases expect once. Typing text
    // is stubbed to succeed.
    RecordingManager& build(std::chrono::milliseconds maximum = 60s,
                            std::optional<int> device = 7) {
        RecordingManager::Options options;
        options.recorder_factory = [this](std::optional<int> id) {
            if (id && id == refused_device) throw std::runtime_error("device is gone");
            return std::make_unique<FakeRecorder>(journal, id);
        };
        options.maximum_recording_time = maximum;
        options.type_text = [](const std::string&) { return true; };
        manager = std::make_unique<RecordingManager>(
            *overlay, auth, [this] { ++shows; }, "v.test", "http://127.0.0.1:9///", nullptr, device,
            options);
        return *manager;
    }

    // One press of the global hotkey as the listener delivers it.
    void press() {
        // emit runs the connected slots at once; flushing then delivers whatever they queued, so
        // the press has taken full effect on return.
        emit overlay->hotkey_pressed(300, 400);
        flush_events();
    }

    std::unique_ptr<OverlayWindow> overlay;
    RecorderJournal journal;
    FakeAuth auth;
    int shows = 0;
    std::optional<int> refused_device;  // no recorder can be made for it
    std::unique_ptr<RecordingManager> manager;
};

// One row of the press table: the overlay state, recording flag and sign-in before the press, then
// what the press must leave: state, flag, journal deltas, main-window shows, whether the
// maximum-time timer runs, and a line the log must contain.
struct PressCase {
    const char* name;
    OverlayState before;
    bool recording_before;
    bool signed_in;
    OverlayState after;
    bool recording_after;
    int starts;  // counted from the press under test
    int fetches;
    int cleanups;
    int shows;
    bool timer_running;
    const char* log_line;
};

// Test names show the case's name, not its bytes.
void PrintTo(const PressCase& c, std::ostream* out) { *out << c.name; }

// Example: in ready_idle_starts the overlay moves READY to RECORDING by itself and the workflow
// starts one recording and arms the timer; in recording_look_without_recording_ignored the overlay
// shows RECORDING with no recording, moves on to ON_COOLDOWN, and the workflow logs the cooldown
// line and fetches nothing.
const PressCase PRESS_CASES[] = {
    // Signed in: the overlay's handler has moved the state; the workflow follows it.
    {"ready_idle_starts", OverlayState::READY, false, true, OverlayState::RECORDING, true, 1, 0, 0,
     0, true, "🟢 Starting recording (overlay changed to RECORDING)..."},
    {"recording_stops", OverlayState::RECORDING, true, true, OverlayState::ON_COOLDOWN, false, 0, 1,
     0, 0, false, "🔴 Stopping recording (overlay changed to COOLDOWN)..."},
    {"cooldown_idle_ignored", OverlayState::ON_COOLDOWN, false, true, OverlayState::ON_COOLDOWN,
     false, 0, 0, 0, 0, false, "⏸️ COOLDOWN ACTIVE: Ignoring F9 press during cooldown period"},
    {"cooldown_while_recording_stops", OverlayState::ON_COOLDOWN, true, true,
     OverlayState::ON_COOLDOWN, false, 0, 1, 0, 0, false,
     "🔴 Stopping recording (overlay changed to COOLDOWN)..."},
    {"ready_while_recording_only_warns", OverlayState::READY, true, true, OverlayState::RECORDING,
     true, 0, 0, 0, 0, true,
     "🤔 Unexpected state combination - overlay: OverlayState.RECORDING, recording: True"},
    {"recording_look_without_recording_ignored", OverlayState::RECORDING, false, true,
     OverlayState::ON_COOLDOWN, false, 0, 0, 0, 0, false,
     "⏸️ COOLDOWN ACTIVE: Ignoring F9 press during cooldown period"},
    // Signed out: back to ready with the login text and the main window; a running
    // recording is ended and its audio dropped.
    {"signed_out_ready", OverlayState::READY, false, false, OverlayState::READY, false, 0, 0, 0, 1,
     false, "🔒 User not authenticated - showing login window"},
    {"signed_out_recording_discards", OverlayState::RECORDING, true, false, OverlayState::READY,
     false, 0, 0, 1, 1, false, "🔒 User not authenticated - showing login window"},
    {"signed_out_cooldown", OverlayState::ON_COOLDOWN, false, false, OverlayState::READY, false, 0,
     0, 0, 1, false, "🔒 User not authenticated - showing login window"},
};

class PressDecisionTest : public RecordingManagerTest,
                          public ::testing::WithParamInterface<PressCase> {};

TEST_P(PressDecisionTest, FollowsOverlayStateFlagAndSignIn) {
    const PressCase& c = GetParam();
    RecordingManager& workflow = build();
    // A real start first, so a true recording flag comes from the workflow's own state; that start
    // is left out of the counts by the snapshots below.
    if (c.recording_before) {
        press();  // a real start
        ASSERT_TRUE(workflow.is_recording());
    }
    // The state is forced only when the setup left a different one; e.g. a real start leaves
    // RECORDING, so the cooldown-while-recording case moves it to ON_COOLDOWN.
    if (overlay->current_state() != c.before) overlay->set_state(c.before);
    auth.signed_in = c.signed_in;
    // Counters are snapshotted after the setup so that only the press under test is measured;
    // shows needs no snapshot, as the setup press is made signed in.
    const int starts = journal.starts;
    const int fetches = journal.fetches;
    const std::size_t cleanups = journal.cleaned_devices.size();
    // The workflow logs its flag as True or False, as the table's log lines show.
    const std::string flag_before = c.recording_before ? "True" : "False";
    // Capturing starts only now, so the lines checked are those of the press under test.
    LogCapture log;

    press();

    EXPECT_TRUE(log.contains("🎯 RecordingManager: F9 pressed at (300, 400)"));
    // The workflow logs the state the overlay's own handler left, before it acts on it.
    const OverlayState seen =
        c.before == OverlayState::READY ? OverlayState::RECORDING : OverlayState::ON_COOLDOWN;
    EXPECT_TRUE(log.contains("➡️ Overlay state: " + std::string(to_string(seen)) +
                             ", Recording manager state: " + flag_before));
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;

    EXPECT_EQ(overlay->current_state(), c.after);
    EXPECT_EQ(workflow.is_recording(), c.recording_after);
    EXPECT_EQ(journal.starts - starts, c.starts);
    EXPECT_EQ(journal.fetches - fetches, c.fetches);
    EXPECT_EQ(journal.cleaned_devices.size() - cleanups, static_cast<std::size_t>(c.cleanups));
    EXPECT_EQ(shows, c.shows);
    const QTimer* timer = workflow.max_recording_timer();
    // A null timer counts as not running, as when no recording was ever started.
    EXPECT_EQ(timer != nullptr && timer->isActive(), c.timer_running);
    if (!c.signed_in) {
        EXPECT_EQ(overlay->text(), LOGIN_TEXT);
    }
}

INSTANTIATE_TEST_SUITE_P(Presses, PressDecisionTest, ::testing::ValuesIn(PRESS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Signing out mid-recording ends it without a fetch; signing in again gives a fresh start, so
// starts reaches 2 while fetches and token requests stay 0.
TEST_F(RecordingManagerTest, SignedOutRecordingIsNeverSentLater) {
    RecordingManager& workflow = build();
    press();
    auth.signed_in = false;
    press();  // ends and drops the recording
    // Its timer is gone with it: nothing can stop and send the dropped audio later.
    EXPECT_EQ(workflow.max_recording_timer(), nullptr);

    auth.signed_in = true;
    press();  // a fresh start
    EXPECT_TRUE(workflow.is_recording());
    EXPECT_EQ(journal.starts, 2);
    EXPECT_EQ(journal.fetches, 0);
    EXPECT_EQ(auth.token_requests, 0);
}

TEST_F(RecordingManagerTest, MaximumTimeStopsAndSendsThenCooldownPressIsIgnored) {
    // A 30 ms maximum lets the timer fire during the wait below; with no token set, the send asks
    // once and the overlay then reports the missing token.
    RecordingManager& workflow = build(30ms);
    press();
    EXPECT_EQ(journal.starts, 1);

    ASSERT_TRUE(wait_until([&] { return auth.token_requests == 1; }, 20s));
    EXPECT_FALSE(workflow.is_recording());
    EXPECT_EQ(overlay->current_state(), OverlayState::ON_COOLDOWN);
    EXPECT_EQ(journal.fetches, 1);
    // The fired timer stays, inactive, until the next start replaces it.
    ASSERT_NE(workflow.max_recording_timer(), nullptr);
    EXPECT_FALSE(workflow.max_recording_timer()->isActive());
    ASSERT_TRUE(
        wait_until([&] { return overlay->text() == "Authentication token unavailable"; }, 20s));

    press();  // during the cooldown
    EXPECT_EQ(overlay->current_state(), OverlayState::ON_COOLDOWN);
    // No second start or fetch: the press was ignored.
    EXPECT_EQ(journal.starts, 1);
    EXPECT_EQ(journal.fetches, 1);
}

TEST_F(RecordingManagerTest, RecorderThatCannotStartLeavesOverlayReadyWithReason) {
    RecordingManager& workflow = build();
    // The fake recorder's start answers false, so no timer is armed and the overlay stays READY
    // with the microphone message.
    journal.start_result = false;
    press();
    EXPECT_EQ(journal.starts, 1);
    EXPECT_FALSE(workflow.is_recording());
    EXPECT_EQ(workflow.max_recording_timer(), nullptr);
    EXPECT_EQ(overlay->current_state(), OverlayState::READY);
    EXPECT_EQ(overlay->text(), QStringLiteral("Microphone unavailable"));

    journal.start_result = true;  // the next press is a fresh attempt
    press();
    EXPECT_TRUE(workflow.is_recording());
}

TEST_F(RecordingManagerTest, DeviceChangeDuringRecordingDropsItAndReturnsToReady) {
    RecordingManager& workflow = build(60s, 7);
    press();
    // Switching to 3 mid-recording builds a recorder for 3 and cleans up the one for 7, dropping
    // its audio without a fetch.
    workflow.update_device_selection(3);

    EXPECT_FALSE(workflow.is_recording());
    ASSERT_EQ(journal.cleaned_devices, (std::vector<std::optional<int>>{7}));
    EXPECT_EQ(journal.built_devices, (std::vector<std::optional<int>>{7, 3}));
    EXPECT_EQ(workflow.get_current_device_id(), 3);
    // The dropped recording's timer is gone: nothing stops or sends anything later.
    EXPECT_EQ(workflow.max_recording_timer(), nullptr);
    EXPECT_EQ(overlay->current_state(), OverlayState::READY);
    EXPECT_EQ(journal.fetches, 0);

    press();  // a new dictation starts on the new device
    EXPECT_TRUE(workflow.is_recording());
}

TEST_F(RecordingManagerTest, DeviceWithoutRecorderKeepsTheOneInUseAndItsRecording) {
    RecordingManager& workflow = build(60s, 7);
    press();
    // The factory now throws for device 3, so the change fails before anything is torn down:
    // recorder 7, its recording and the RECORDING state all stay.
    refused_device = 3;
    EXPECT_FALSE(workflow.update_device_selection(3));

    EXPECT_TRUE(workflow.is_recording());
    EXPECT_TRUE(journal.cleaned_devices.empty());
    EXPECT_EQ(workflow.get_current_device_id(), 7);
    EXPECT_EQ(overlay->current_state(), OverlayState::RECORDING);
    // Device 4 has a recorder, so the same call succeeds.
    EXPECT_TRUE(workflow.update_device_selection(4));
}

TEST_F(RecordingManagerTest, DeviceChangeWhileIdleOnlyReplacesTheRecorder) {
    // Built with no device, so the first journal entry is std::nullopt; choosing std::nullopt
    // again still builds a new recorder.
    RecordingManager& workflow = build(60s, std::nullopt);
    workflow.update_device_selection(std::nullopt);
    workflow.update_device_selection(0);
    EXPECT_EQ(journal.built_devices,
              (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 0}));
    // Replacing an idle recorder calls no cleanup, unlike the change made during a recording.
    EXPECT_TRUE(journal.cleaned_devices.empty());
    EXPECT_EQ(workflow.get_current_device_id(), 0);
    EXPECT_EQ(overlay->current_state(), OverlayState::READY);
}

struct LengthCase {
    const char* name;
    std::size_t frames;
    bool sent;
};

// Test names show the case's name, not its bytes.
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class RecordingLengthTest : public RecordingManagerTest,
                            public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RecordingLengthTest, OnlyRecordingsOfAtLeastTwoSecondsAreSent) {
    const LengthCase& c = GetParam();
    RecordingManager& workflow = build();
    journal.audio = recording_of_frames(c.frames);
    press();
    press();
    // The fetched bytes become the last audio whether or not they are sent.
    ASSERT_TRUE(workflow.get_last_audio_data().has_value());
    EXPECT_EQ(*workflow.get_last_audio_data(), journal.audio->first);
    if (c.sent) {
        ASSERT_TRUE(wait_until([&] { return auth.token_requests == 1; }, 20s));
    } else {
        // A short take shows its reason with the cooldown countdown, which reads (10s) because the
        // test overlay's clock stands still.
        EXPECT_EQ(overlay->text(), QStringLiteral("Recording too short (10s)"));
        EXPECT_EQ(auth.token_requests, 0);
    }
}

// Frames at 16000 Hz: 32000 is exactly 2.0 s and is sent, 31999 falls just short and is not, and
// 960000 is 60 s, the default maximum.
INSTANTIATE_TEST_SUITE_P(Lengths, RecordingLengthTest,
                         ::testing::Values(LengthCase{"one_frame", 1, false},
                                           LengthCase{"just_under_two_seconds", 31999, false},
                                           LengthCase{"exactly_two_seconds", 32000, true},
                                           LengthCase{"sixty_seconds", 960000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingManagerTest, NoAudioKeepsThePreviousRecordingAndSendsNothing) {
    RecordingManager& workflow = build();
    // 100 frames are 200 bytes, far under two seconds, so nothing is sent.
    journal.audio = recording_of_frames(100);
    press();
    press();
    // Stopping left the overlay in cooldown; forcing READY lets the next press start again.
    overlay->set_state(OverlayState::READY);
    // The next fetch answers nothing, so the 200 bytes from before remain the last audio.
    journal.audio = std::nullopt;
    press();
    press();
    EXPECT_EQ(journal.fetches, 2);
    ASSERT_TRUE(workflow.get_last_audio_data().has_value());
    EXPECT_EQ(workflow.get_last_audio_data()->size(), 200u);
    EXPECT_EQ(auth.token_requests, 0);
}

TEST_F(RecordingManagerTest, CleanupDropsRecordingTimerAndAudio) {
    RecordingManager& workflow = build();
    journal.audio = recording_of_frames(100);
    press();
    press();
    overlay->set_state(OverlayState::READY);
    // This press starts a second recording, which cleanup then ends: one cleaned recorder, no
    // timer and no last audio.
    press();
    workflow.cleanup();
    EXPECT_EQ(journal.cleaned_devices.size(), 1u);
    EXPECT_EQ(workflow.max_recording_timer(), nullptr);
    EXPECT_FALSE(workflow.get_last_audio_data().has_value());
    EXPECT_EQ(auth.token_requests, 0);
}

TEST_F(RecordingManagerTest, TrailingSlashesOfTheBackendAddressAreDropped) {
    RecordingManager& workflow = build();
    // All three trailing slashes are stripped, and the transcription path is appended to what
    // remains.
    EXPECT_EQ(workflow.backend_url(), "http://127.0.0.1:9");
    EXPECT_EQ(workflow.transcribe_url(), "http://127.0.0.1:9/v1/transcribe");
}

TEST_F(RecordingManagerTest, HotkeyUpdateReportsTheListenersAnswer) {
    // The overlay's listener here cannot arm any chord, so the update is refused.
    RecordingManager& workflow = build();
    LogCapture log;
    EXPECT_FALSE(workflow.update_hotkey("Ctrl+R"));
    EXPECT_TRUE(log.contains("Failed to update recording hotkey to: Ctrl+R"));
}

}  // namespace
}  // namespace wrenfold::testing
