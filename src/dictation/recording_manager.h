#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/sound_recorder.h"
#include "dictation/transcription_request.h"

class QObject;
class QTimer;

namespace wrenfold {

class AccessTokenProvider;
class OverlayWindow;

// A stopped recording shorter than this is not sent; exactly 2.0 s is.
inline constexpr double MINIMUM_RECORDING_TIME_SECONDS = 2.0;
// A recording still running after this long is stopped and sent by the workflow itself.
inline constexpr int MAXIMUM_RECORDING_TIME_SECONDS = 60;

// The seams of the recording workflow; the defaults are the real program's.
struct RecordingManagerOptions {
    using RecorderFactory =
        std::function<std::unique_ptr<StreamingRecorder>(std::optional<int> device_id)>;
    using TextTyper = std::function<bool(const std::string& text)>;

    // Builds the recorder for a device (16000 Hz, one channel); a StreamingRecorder when empty.
    RecorderFactory recorder_factory;
    std::chrono::milliseconds maximum_recording_time{MAXIMUM_RECORDING_TIME_SECONDS * 1000};
    HttpTimeouts request_timeouts{TRANSCRIPTION_CONNECT_TIMEOUT, TRANSCRIPTION_READ_TIMEOUT};
    // Types a transcription into the focused window; type_text when empty.
    TextTyper type_text;
};

// Turns presses of the global hotkey into dictations. It is the second receiver of the
// overlay's hotkey_pressed: the overlay has already moved its own state for the press, and the
// workflow decides from that state, the sign-in state and its own recording flag whether to
// start the recorder, stop it and hand the recording to a transcription worker, or do nothing.
//
// Everything but the worker runs on the GUI thread, so the workflow holds no lock. Workers are
// detached and read only what the constructor fixed; their overlay calls and the transcription
// callback are queued to the GUI thread.
class RecordingManager {
public:
    using RecorderFactory = RecordingManagerOptions::RecorderFactory;
    using TextTyper = RecordingManagerOptions::TextTyper;
    using Options = RecordingManagerOptions;

    // Connects to the overlay's hotkey_pressed, so it must be built after the overlay and on
    // the GUI thread. `overlay_window` and `auth_service` must outlive every worker.
    RecordingManager(OverlayWindow& overlay_window, AccessTokenProvider& auth_service,
                     std::function<void()> show_window, std::string app_version,
                     std::string backend_url,
                     std::function<void(const std::string&)> transcription_callback = {},
                     std::optional<int> device_id = std::nullopt, Options options = {});
    ~RecordingManager();
    RecordingManager(const RecordingManager&) = delete;
    RecordingManager& operator=(const RecordingManager&) = delete;

    // Drops a recording in progress without sending it and builds a new recorder on the device.
    // False when no recorder could be made for the device: the one in use stays, untouched.
    bool update_device_selection(std::optional<int> device_id);
    // Hands the hotkey string to the overlay's listener; false when it was not taken.
    bool update_hotkey(const std::string& hotkey);
    // Shutdown: closes the stream, drops a recording in progress, stops the timer.
    void cleanup();

    std::optional<std::string> get_last_audio_data() const { return _current_audio_data; }
    std::optional<int> get_current_device_id() const;
    const std::string& backend_url() const { return _shared->backend_url; }
    const std::string& transcribe_url() const { return _shared->transcribe_url; }
    bool is_recording() const { return _is_recording; }
    // Transcription workers that have not ended yet.
    int workers_in_flight() const { return _shared->workers_running.load(); }
    // The maximum-recording timer of the latest recording, while it is held (tests).
    const QTimer* max_recording_timer() const { return _max_recording_timer.get(); }

private:
    // What a worker reads: fixed at construction, shared so a worker never depends on the
    // workflow object itself.
    struct Shared {
        OverlayWindow* overlay;
        AccessTokenProvider* auth_service;
        std::function<void(const std::string&)> transcription_callback;
        std::string app_version;
        std::string backend_url;
        std::string transcribe_url;
        HttpTimeouts request_timeouts;
        TextTyper type_text;
        // Workers started and not yet ended.
        mutable std::atomic<int> workers_running{0};
    };

    void _handle_hotkey_press(int x, int y);
    void _start_recording();
    void _stop_recording_and_transcribe();
    void _handle_max_recording_timeout();
    // Stops and destroys the maximum-recording timer when it still runs.
    void _cancel_max_recording_timer();
    static void _transcribe_and_display(std::shared_ptr<const Shared> shared,
                                        std::string audio_data, double duration_seconds);

    std::shared_ptr<const Shared> _shared;
    std::function<void()> _show_window;
    RecorderFactory _recorder_factory;
    std::chrono::milliseconds _maximum_recording_time;
    std::unique_ptr<StreamingRecorder> recorder;
    // Lives on the GUI thread; the hotkey connection is delivered through it and dies with it.
    std::unique_ptr<QObject> _context;
    std::optional<std::string> _current_audio_data;
    bool _is_recording = false;
    std::unique_ptr<QTimer> _max_recording_timer;
};

}  // namespace wrenfold
