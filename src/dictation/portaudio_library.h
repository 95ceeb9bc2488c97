#pragma once

#include <string>

namespace wrenfold {

// PortAudio is initialised once per process and shared by the device catalogue and every
// recorder: Pa_Initialize probes every host API (ALSA, JACK, MME, WASAPI...), which is slow, and
// PortAudio counts nested initialisations, so one guard keeps the count honest. The guard
// terminates PortAudio at process exit.
//
// Throws std::runtime_error with PortAudio's error text when initialisation fails; nothing is
// kept, so the next call tries again. Safe from any thread.
void ensure_portaudio_initialized();

// PortAudio reads the device list only in Pa_Initialize, so a microphone plugged in later is
// missing and a removed one stays listed until it is initialised again. This terminates and
// initialises it afresh when no stream is open (initialises it when it is not yet) and answers
// true; while a stream is open it changes nothing and answers false, since Pa_Terminate would
// close that stream under its owner. Throws like ensure_portaudio_initialized.
bool reload_portaudio_devices();

// Held by whoever opens a stream, from before its first device query until after
// Pa_CloseStream: while one is held, reload_portaudio_devices leaves PortAudio alone (device
// indices and the stream stay valid). Initialises PortAudio when needed and throws like
// ensure_portaudio_initialized.
class PortAudioStreamLease {
public:
    PortAudioStreamLease();
    ~PortAudioStreamLease();
    PortAudioStreamLease(const PortAudioStreamLease&) = delete;
    PortAudioStreamLease& operator=(const PortAudioStreamLease&) = delete;
};

// PortAudio's text for an error code, or the ALSA/host error text for paUnanticipatedHostError.
std::string portaudio_error_text(int error);

}  // namespace wrenfold
