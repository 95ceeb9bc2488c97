#include "dictation/recording_manager.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "auth/access_token_provider.h"
#include "dictation/transcription_utils.h"
#include "foundation/logger_service.h"
#include "overlay/overlay_window.h"

namespace wrenfold {

namespace {

const Logger& log() {
    static Logger& logger = get_logger("utils.recording_manager");
    return logger;
}

constexpr int SAMPLE_RATE = 16000;
constexpr int NUM_CHANNELS = 1;

const char* const LOGIN_TEXT = "Please log in to use Wrenfold";
// Shown when the microphone cannot be opened, instead of a recording look with nothing behind.
const char* const MICROPHONE_UNAVAILABLE_TEXT = "Microphone unavailable";

std::string format_fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string flag_text(bool flag) { return flag ? "True" : "False"; }

// Seconds for the log: "60" for whole seconds, "0.05" otherwise.
std::string seconds_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(duration.count()) / 1000.0);
    return buffer;
}

std::unique_ptr<StreamingRecorder> make_default_recorder(std::optional<int> device_id) {
    return std::make_unique<StreamingRecorder>(SAMPLE_RATE, NUM_CHANNELS, device_id);
}

}  // namespace

RecordingManager::RecordingManager(OverlayWindow& overlay_window, AccessTokenProvider& auth_service,
                                   std::function<void()> show_window, std::string app_version,
                                   std::string backend_url,
                                   std::function<void(const std::string&)> transcription_callback,
                                   std::optional<int> device_id, Options options)
    : _show_window(std::move(show_window)),
      _recorder_factory(options.recorder_factory ? std::move(options.recorder_factory)
                                                 : RecorderFactory(make_default_recorder)),
      _maximum_recording_time(options.maximum_recording_time) {
    auto shared = std::make_shared<Shared>();
    shared->overlay = &overlay_window;
    shared->auth_service = &auth_service;
    shared->transcription_callback = std::move(transcription_callback);
    shared->app_version = std::move(app_version);
    recorder = _recorder_factory(device_id);
    shared->transcribe_url = make_transcribe_url(backend_url);
    shared->backend_url =
        shared->transcribe_url.substr(0, shared->transcribe_url.size() - TRANSCRIBE_PATH.size());
    shared->request_timeouts = options.request_timeouts;
    shared->type_text = options.type_text
                            ? std::move(options.type_text)
                            : TextTyper([](const std::string& text) { return type_text(text); });
    _shared = std::move(shared);

    // The overlay connected its own handler in its constructor, so this one runs second for
    // every press and sees the state the overlay's handler produced. The context object lives
    // on the GUI thread: a press emitted on the keyboard thread is queued to it.
    _context = std::make_unique<QObject>();
    QObject::connect(&overlay_window, &OverlayWindow::hotkey_pressed, _context.get(),
                     [this](int x, int y) { _handle_hotkey_press(x, y); });
}

RecordingManager::~RecordingManager() = default;

std::optional<int> RecordingManager::get_current_device_id() const {
    return recorder ? recorder->device : std::nullopt;
}

void RecordingManager::_handle_hotkey_press(int x, int y) {
    OverlayWindow& overlay = *_shared->overlay;
    const OverlayState state = overlay.current_state();
    log().debug("🎯 RecordingManager: F9 pressed at (" + std::to_string(x) + ", " +
                std::to_string(y) + ")");
    log().debug("➡️ Overlay state: " + std::string(to_string(state)) +
                ", Recording manager state: " + flag_text(_is_recording));

    if (!_shared->auth_service->is_authenticated()) {
        log().warning("🔒 User not authenticated - showing login window");
        if (_is_recording) {
            // Signed out mid-recording: keeping the microphone open under a "ready" overlay
            // would record the user unknowingly and send it at a later press. Drop it.
            log().warning("Recording discarded: no user is signed in");
            _is_recording = false;
            _cancel_max_recording_timer();
            recorder->cleanup();
        }
        if (state != OverlayState::READY) overlay.set_state(OverlayState::READY);
        overlay.set_text(QString::fromUtf8(LOGIN_TEXT));
        if (_show_window) _show_window();
        return;
    }

    if (state == OverlayState::RECORDING && !_is_recording) {
        log().info("🟢 Starting recording (overlay changed to RECORDING)...");
        _start_recording();
    } else if (state == OverlayState::ON_COOLDOWN && _is_recording) {
        log().info("🔴 Stopping recording (overlay changed to COOLDOWN)...");
        _stop_recording_and_transcribe();
    } else if (state == OverlayState::ON_COOLDOWN) {
        log().debug("⏸️ COOLDOWN ACTIVE: Ignoring F9 press during cooldown period");
    } else {
        log().warning("🤔 Unexpected state combination - overlay: " +
                      std::string(to_string(state)) + ", recording: " + flag_text(_is_recording));
    }
}

void RecordingManager::_start_recording() {
    if (!recorder->start_recording()) {
        log().error("❌ Failed to start recording");
        // The overlay's own handler already shows "Recording"; with nothing recording behind
        // it, say so and go back to ready instead of pretending.
        OverlayWindow& overlay = *_shared->overlay;
        overlay.set_state(OverlayState::READY);
        overlay.set_text(QString::fromUtf8(MICROPHONE_UNAVAILABLE_TEXT));
        return;
    }
    _is_recording = true;
    log().info("✅ Recording started by RecordingManager");

    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    // The timer is the connection's context: destroying it (a new start, a stop, cleanup)
    // also removes the connection, so a replaced timer can never fire.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                     [this] { _handle_max_recording_timeout(); });
    timer->start(_maximum_recording_time);
    _max_recording_timer = std::move(timer);
    log().debug("⏱️ Maximum recording timer started: " + seconds_text(_maximum_recording_time) +
                "s");
}

void RecordingManager::_cancel_max_recording_timer() {
    if (_max_recording_timer && _max_recording_timer->isActive()) {
        _max_recording_timer->stop();
        _max_recording_timer.reset();
        log().debug("⏱️ Maximum recording timer cancelled");
    }
}

void RecordingManager::_stop_recording_and_transcribe() {
    _is_recording = false;
    // A timer that fired (the one that led here) is no longer active and stays until the next
    // start replaces it: it must not be destroyed inside its own timeout.
    _cancel_max_recording_timer();

    std::optional<std::pair<std::string, double>> result = recorder->get_audio_data();
    if (!result) {
        log().warning("❌ No audio data recorded");
        return;
    }
    auto& [audio_data, duration_seconds] = *result;
    log().info("✅ Recording stopped, got " +
               format_fixed(static_cast<double>(audio_data.size()) / 1048576.0, 2) +
               " MB of audio data (duration: " + format_fixed(duration_seconds, 2) + "s)");
    _current_audio_data = audio_data;

    if (duration_seconds < MINIMUM_RECORDING_TIME_SECONDS) {
        log().info("⏭️ Recording duration (" + format_fixed(duration_seconds, 2) +
                   "s) is below minimum (" + format_fixed(MINIMUM_RECORDING_TIME_SECONDS, 1) +
                   "s) - skipping transcription");
        _shared->overlay->request_countdown_display(QStringLiteral("Recording too short"));
        return;
    }

    // Detached: nothing joins a worker and the process does not wait for one at exit.
    ++_shared->workers_running;
    std::thread(&RecordingManager::_transcribe_and_display, _shared, std::move(audio_data),
                duration_seconds)
        .detach();
}

void RecordingManager::_handle_max_recording_timeout() {
    log().info("⏰ Maximum recording time (" + seconds_text(_maximum_recording_time) +
               "s) reached - automatically stopping");
    _shared->overlay->set_state(OverlayState::ON_COOLDOWN);
    _stop_recording_and_transcribe();
}

bool RecordingManager::update_device_selection(std::optional<int> device_id) {
    std::unique_ptr<StreamingRecorder> next;
    try {
        next = _recorder_factory(device_id);
    } catch (const std::exception& error) {
        // The recorder in use (and a recording it is making) stays.
        log().error("Failed to switch recording device to " +
                    (device_id ? std::to_string(*device_id) : std::string("None")) + ": " +
                    error.what());
        return false;
    }
    if (_is_recording) {
        log().warning("Device change requested during recording - stopping current recording");
        _is_recording = false;
        recorder->cleanup();
        // The recording is gone: no timer may later stop a recording that no longer exists,
        // and the overlay must not keep showing "Recording".
        _cancel_max_recording_timer();
        _shared->overlay->set_state(OverlayState::READY);
    }
    recorder = std::move(next);
    log().info("Updated recording device to: " +
               (device_id ? std::to_string(*device_id) : std::string("None")));
    return true;
}

bool RecordingManager::update_hotkey(const std::string& hotkey) {
    try {
        const bool result = _shared->overlay->update_hotkey(QString::fromStdString(hotkey));
        if (result) {
            log().info("Updated recording hotkey to: " + hotkey);
        } else {
            log().error("Failed to update recording hotkey to: " + hotkey);
        }
        return result;
    } catch (const std::exception& error) {
        log().error(std::string("Error updating recording hotkey: ") + error.what());
        return false;
    }
}

void RecordingManager::cleanup() {
    if (recorder) recorder->cleanup();
    if (_max_recording_timer && _max_recording_timer->isActive()) _max_recording_timer->stop();
    _max_recording_timer.reset();
    _current_audio_data.reset();
}

}  // namespace wrenfold
