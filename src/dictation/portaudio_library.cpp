#include "dictation/portaudio_library.h"

#include <portaudio.h>

#include <mutex>
#include <stdexcept>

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
        if (initialized_) return;
        const PaError error = Pa_Initialize();
        if (error != paNoError) throw std::runtime_error(portaudio_error_text(error));
        initialized_ = true;
    }

private:
    std::mutex mutex_;
    bool initialized_ = false;
};

PortAudioGuard& guard() {
    static PortAudioGuard instance;
    return instance;
}

}  // namespace

void ensure_portaudio_initialized() { guard().ensure(); }

std::string portaudio_error_text(int error) {
    std::string text = Pa_GetErrorText(error);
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
