// Doubles and helpers for the recording workflow's tests: a recorder that records what is asked
// of it, a sign-in state the test controls, a real overlay with a frozen countdown clock, and
// polling of the GUI event loop.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/access_token_provider.h"
#include "dictation/recording_manager.h"
#include "dictation/sound_recorder.h"
#include "overlay/overlay_window.h"
#include "platform/hotkey.h"
#include "support/qt_wait.h"

namespace wrenfold::testing {

// What the workflow asked of every recorder it built (GUI thread only).
struct RecorderJournal {
    std::vector<std::optional<int>> built_devices;
    std::vector<std::optional<int>> cleaned_devices;
    int starts = 0;
    int fetches = 0;
    // What the next start and fetch answer.
    bool start_result = true;
    std::optional<std::pair<std::string, double>> audio;
};

class FakeRecorder : public StreamingRecorder {
public:
    FakeRecorder(RecorderJournal& journal, std::optional<int> device)
        : StreamingRecorder(16000, 1, device), journal_(journal) {
        journal_.built_devices.push_back(device);
    }
    bool start_recording() override {
        ++journal_.starts;
        active_ = journal_.start_result;
        return active_;
    }
    std::optional<std::pair<std::string, double>> get_audio_data() override {
        ++journal_.fetches;
        active_ = false;
        return journal_.audio;
    }
    void cleanup() override {
        journal_.cleaned_devices.push_back(device);
        active_ = false;
    }
    bool is_active() const override { return active_; }

private:
    RecorderJournal& journal_;
    bool active_ = false;
};

// The sign-in state; get_access_token is called from worker threads.
class FakeAuth : public AccessTokenProvider {
public:
    std::atomic<bool> signed_in{true};
    std::atomic<int> token_requests{0};

    void set_token(std::optional<std::string> token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    bool is_authenticated() override { return signed_in; }
    std::optional<std::string> get_access_token() override {
        ++token_requests;
        std::lock_guard lock(mutex_);
        return token_;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> token_ = std::string("test-access-token");
};

// Recognisable 16-bit PCM: frame i holds the sample i * 7 (wrapping).
inline std::string pcm_of_frames(std::size_t frames) {
    std::string pcm(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::uint16_t>(i * 7);
        pcm[2 * i] = static_cast<char>(sample & 0xFF);
        pcm[2 * i + 1] = static_cast<char>(sample >> 8);
    }
    return pcm;
}

inline std::pair<std::string, double> recording_of_frames(std::size_t frames) {
    return {pcm_of_frames(frames), static_cast<double>(frames) / 16000.0};
}

// A real overlay whose cooldown clock stands still, so a countdown always reads "(10s)", and
// whose hotkey facility is the honest "not available" one (the tests press by emitting).
inline std::unique_ptr<OverlayWindow> make_test_overlay() {
    OverlayWindow::Options options;
    options.wall_clock = [] { return 1'000'000.0; };
    options.hotkey_facility = std::shared_ptr<platform::HotkeyFacility>(
        platform::create_unavailable_hotkey_facility("global hotkeys are not used by these tests"));
    auto overlay = std::make_unique<OverlayWindow>(QStringLiteral("F9"), std::move(options));
    overlay->show();
    return overlay;
}

// Delivers everything already queued to the GUI thread.
inline void flush_events() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace wrenfold::testing
