/*
 * Wraps one process-wide PortAudioGuard. Its mutex serialises initialisation, reloads and a count
 * of open streams. Stream leases raise and lower that count, and reload re-initialises PortAudio
 * only while the count is zero. Each successful Pa_Initialize is followed by releasing host
 * caches.
 */
#include "dictation/portaudio_library.h"

#include <portaudio.h>

#include <mutex>
#include <stdexcept>

#include "dictation/audio_host_caches.h"

namespace wrenfold {
namespace {

class PortAudioGuard {
public:
    PortAudioGuard() = default;
    PortAudioGuard(const PortAudioGuard&) = delete;
    PortAudioGuard& operator=(const PortAudioGuard&) = delete;
    ~PortAudioGuard() {
        // Closes any stream still open, so the host API releases the device at exit.
        if (initialized_) Pa_Terminate();
    }

    void ensure() {
        std::lock_guard lock(mutex_);
        _initialize();
    }

    bool reload() {
        std::lock_guard lock(mutex_);
        // An open stream blocks the reload, because Pa_Terminate would close it under its owner.
        if (open_streams_ > 0) return false;
        if (initialized_) {
            Pa_Terminate();
            initialized_ = false;
        }
        _initialize();
        return true;
    }

    void open_stream() {
        std::lock_guard lock(mutex_);
        _initialize();
        // Initialisation comes first, so a throw leaves the count unchanged.
        ++open_streams_;
    }

    void close_stream() {
        std::lock_guard lock(mutex_);
        --open_streams_;
    }

private:
    void _initialize() {
        if (initialized_) return;
        const PaError error = Pa_Initialize();
        if (error != paNoError) throw std::runtime_error(portaudio_error_text(error));
        initialized_ = true;
        // Runs before any stream can open: on the open_stream path, the count is raised only after
        // this returns.
        release_audio_host_caches();
    }

    std::mutex mutex_;
    bool initialized_ = false;
    int open_streams_ = 0;
};

PortAudioGuard& guard() {
    // Function-local static, built on first use; its destructor terminates PortAudio at process
    // exit.
    static PortAudioGuard instance;
    return instance;
}

}  // namespace

void ensure_portaudio_initialized() { guard().ensure(); }

bool reload_portaudio_devices() { return guard().reload(); }

PortAudioStreamLease::PortAudioStreamLease() { guard().open_stream(); }

PortAudioStreamLease::~PortAudioStreamLease() { guard().close_stream(); }

std::string portaudio_error_text(int error) {
    std::string text = Pa_GetErrorText(error);
    // Host error text is appended only when present and non-empty.
    if (error == paUnanticipatedHostError) {
        // The generic text says nothing; the host API keeps the real cause.
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
            info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
            text += ": ";
            text += info->errorText;
        }
    }
    return text;
}

}  // namespace wrenfold
