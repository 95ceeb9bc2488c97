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

// PortAudio's text for an error code, or the ALSA/host error text for paUnanticipatedHostError.
std::string portaudio_error_text(int error);

}  // namespace wrenfold
