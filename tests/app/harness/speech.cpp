/*
 * Produces a known utterance and checks that a recording contains it. make_speech has espeak-ng
 * write a WAV and sox turn it into 16 kHz mono signed 16-bit raw samples; play feeds that raw file
 * to paplay on the test sink. speech_match reduces both signals to RMS loudness per 20 ms window
 * and keeps the best correlation over all offsets.
 */
#include "speech.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace wrenfold::testing {
namespace {

std::vector<double> envelope(const std::vector<std::int16_t>& samples) {
    // 320 samples at 16 kHz; a trailing partial window is dropped, so 1000 samples give 3 values.
    constexpr std::size_t WINDOW = 320;  // 20 ms
    std::vector<double> out;
    for (std::size_t start = 0; start + WINDOW <= samples.size(); start += WINDOW) {
        double sum = 0;
        // samples[i] is promoted to double, so squares of values near 32767 cannot overflow.
        for (std::size_t i = start; i < start + WINDOW; ++i) sum += double(samples[i]) * samples[i];
        out.push_back(std::sqrt(sum / WINDOW));
    }
    return out;
}

double correlation(const double* a, const double* b, std::size_t n) {
    double mean_a = 0, mean_b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mean_a += a[i];
        mean_b += b[i];
    }
    mean_a /= double(n);
    mean_b /= double(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - mean_a) * (b[i] - mean_b);
        aa += (a[i] - mean_a) * (a[i] - mean_a);
        bb += (b[i] - mean_b) * (b[i] - mean_b);
    }
    // A constant input, such as an all-silent stretch, has no variance and scores 0 instead of
    // dividing by zero.
    return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
}

std::vector<std::int16_t> read_raw(const std::string& path, std::size_t skip) {
    const std::string bytes = read_file(path);
    // The byte count past the header is halved, dropping an odd last byte; a file no longer than
    // skip gives no samples.
    std::vector<std::int16_t> samples(bytes.size() > skip ? (bytes.size() - skip) / 2 : 0);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + skip, samples.size() * 2);
    return samples;
}

}  // namespace

Speech make_speech(const std::string& text) {
    const std::string dir = scratch_folder("speech");
    const std::string wav = dir + "/speech.wav";
    Speech speech;
    speech.raw_path = dir + "/speech.raw";
    // A command that times out reports status -1, so it also fails this check and throws.
    if (run_command({"espeak-ng", "-v", "en-us", "-w", wav, text}).status != 0 ||
        run_command({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                     "raw", speech.raw_path})
                .status != 0) {
        throw std::runtime_error("espeak-ng or sox failed");
    }
    speech.samples = read_raw(speech.raw_path, 0);
    return speech;
}

std::unique_ptr<Process> play(const Speech& speech) {
    ProcessOptions options;
    options.argv = {"paplay",         "--raw",
                    "--rate=16000",   "--channels=1",
                    "--format=s16le", "--device=" + env_or("WRENFOLD_TEST_SINK", "wrenfold_speech"),
                    speech.raw_path};
    options.output_path = scratch_folder("speech") + "/paplay.log";
    return std::make_unique<Process>(std::move(options));
}

bool capture_running() {
    // pactl translates its output; the test reads the untranslated words.
    const CommandResult streams =
        run_command({"env", "LC_ALL=C", "pactl", "list", "source-outputs"}, 5s);
    // Any source output showing "Corked: no" counts; a failed or timed-out pactl counts as not
    // running.
    return streams.status == 0 && streams.output.find("Corked: no") != std::string::npos;
}

std::vector<std::int16_t> read_wav_samples(const std::string& path) { return read_raw(path, 44); }

double speech_match(const std::vector<std::int16_t>& recording, const Speech& speech) {
    const std::vector<double> rec = envelope(recording);
    const std::vector<double> ref = envelope(speech.samples);
    // Example: 100 speech windows give least 60; with 150 recorded windows offsets run from -40 to
    // 90, and at -40 the last 60 speech windows meet the first 60 recorded ones.
    const std::size_t least = std::max<std::size_t>(ref.size() * 6 / 10, 1);
    double best = -1;
    // Offset of the speech's start within the recording; negative: its start was not recorded.
    for (long offset = -static_cast<long>(ref.size() - least);
         offset <= static_cast<long>(rec.size()) - static_cast<long>(least); ++offset) {
        const std::size_t ref_start = offset < 0 ? std::size_t(-offset) : 0;
        const std::size_t rec_start = offset < 0 ? 0 : std::size_t(offset);
        const std::size_t n = std::min(ref.size() - ref_start, rec.size() - rec_start);
        if (n < least) continue;
        best = std::max(best, correlation(rec.data() + rec_start, ref.data() + ref_start, n));
    }
    // Stays -1 when no offset overlaps least windows, as with 30 recorded windows against that
    // 100-window speech.
    return best;
}

}  // namespace wrenfold::testing
