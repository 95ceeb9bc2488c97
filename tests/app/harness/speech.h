// Speech into the recorder as from a microphone (test-env --audio): espeak-ng's voice at the
// recorder's format, played into the null sink whose monitor is the default source, in real
// time, and the check that a recording holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace wrenfold::testing {

struct Speech {
    std::string raw_path;  // 16 kHz mono 16-bit little-endian, no header
    std::vector<std::int16_t> samples;
    double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// Throws when espeak-ng or sox fail.
Speech make_speech(const std::string& text);
// Starts playing it into the test's sink; the process ends when the speech has been played.
std::unique_ptr<Process> play(const Speech& speech);
// True once a capture stream of the sink is running (created and uncorked), i.e. everything
// played from now on is recorded.
bool capture_running();

// The samples of a 16-bit PCM WAV file with the plain 44-byte header.
std::vector<std::int16_t> read_wav_samples(const std::string& path);
// How well the recording's loudness envelope (20 ms windows) matches the speech's at the best
// offset: the correlation, from -1 to 1, over at least 60 % of the speech. A recording of the
// played speech scores above 0.9; silence or other sounds score near 0.
double speech_match(const std::vector<std::int16_t>& recording, const Speech& speech);

}  // namespace wrenfold::testing
