#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictation/portaudio_library.h"

namespace wrenfold {

// Helpers for 16-bit PCM WAV files, shared with the transcription request, which wraps a
// recording in a WAV file in memory:
//   std::string wav = wav_header_int16(pcm.size(), 16000, 1) + pcm;
// The canonical 44-byte RIFF/WAVE header (format tag 1, 16 bits per sample, little-endian) for
// `data_bytes` bytes of interleaved samples.
std::string wav_header_int16(std::uint32_t data_bytes, int sample_rate, int num_channels);

// Writes `samples_interleaved` (16-bit little-endian PCM) as a WAV file at `output_path`,
// replacing an existing file. Throws std::runtime_error on failure.
void _write_wav_int16(std::string_view samples_interleaved,
                      const std::filesystem::path& output_path, int sample_rate, int num_channels);
// Makes the folder that holds `path`, with every missing folder above it.
void _ensure_directory(const std::filesystem::path& path);
// "recordings" in the parent folder of the program's folder; computed, not created.
std::filesystem::path get_recordings_dir();
// prefix + "_" + local time as %Y%m%d_%H%M%S + ".wav".
std::string generate_recording_filename(std::string_view prefix = "rec");

// Text of PortAudio input status flags as the recorder logs them ("input overflow, input
// underflow"); empty when no flag is set.
std::string describe_input_status(unsigned long status_flags);

// Records the microphone between start_recording() and get_audio_data(): a callback-driven
// PortAudio input stream (paInt16, the device's high input latency) whose blocks are appended
// to one buffer under one lock, on the audio system's own thread.
//
// Methods are virtual only so the recording workflow's tests can substitute a double; every
// call except the stream callback comes from one controlling thread (the GUI thread).
class StreamingRecorder {
public:
    StreamingRecorder(int sample_rate = 16000, int num_channels = 1,
                      std::optional<int> device = std::nullopt, bool save_to_disk = false);
    // Stops and closes a stream still held, so no callback outlives the recorder.
    virtual ~StreamingRecorder();
    StreamingRecorder(const StreamingRecorder&) = delete;
    StreamingRecorder& operator=(const StreamingRecorder&) = delete;

    // True when the stream runs; false when already recording or the start failed (logged).
    virtual bool start_recording();
    // Stops and closes a running stream and hands out the recording: 16-bit little-endian
    // interleaved PCM bytes and the duration in seconds (frames / sample_rate); nullopt when
    // no block was kept.
    virtual std::optional<std::pair<std::string, double>> get_audio_data();
    // Stops the recording; with saving on (the argument, else the field) writes
    // "current_recording.wav" in get_recordings_dir() and answers its path.
    virtual std::optional<std::filesystem::path> stop_recording(
        std::optional<bool> save_to_disk = std::nullopt);
    virtual bool is_active() const;
    // Stops and closes the stream and drops the recording; never fails.
    virtual void cleanup();

    // Frames kept so far in the current recording (for readiness polls and measurements).
    std::size_t captured_frames() const;

    int sample_rate;
    int num_channels;
    // PortAudio device index; nullopt is the default input device.
    std::optional<int> device;
    bool save_to_disk;

    // The stream callback, on the audio system's thread: keeps a copy of the block while
    // recording. Public for the C trampoline that PortAudio calls.
    void _audio_callback(const std::int16_t* indata, unsigned long frames,
                         unsigned long status_flags) noexcept;

private:
    struct StreamCloser {
        void operator()(void* stream) const noexcept;
    };
    // Owns a PaStream; the deleter stops and closes it, ignoring PortAudio's error codes.
    using StreamHandle = std::unique_ptr<void, StreamCloser>;

    void _ensure_audio_deps();
    void _close_stream() noexcept;
    // Clears the flag and moves the kept samples out, under the lock.
    std::vector<std::int16_t> _take_recording(std::size_t* blocks);
    std::pair<std::string, double> _to_pcm(const std::vector<std::int16_t>& samples) const;

    bool is_recording = false;
    // All blocks of the current recording, appended in arrival order (joined as they come).
    // Room for a full 60 s recording is reserved at start, so the callback does not allocate.
    std::vector<std::int16_t> _recorded_frames;
    std::size_t _recorded_blocks = 0;
    // When the start was asked for and when the first block came (the device's start-up
    // latency, logged once the recording is taken, off the audio thread).
    std::chrono::steady_clock::time_point _start_requested_at;
    std::optional<std::chrono::steady_clock::time_point> _first_block_at;
    mutable std::mutex _lock;
    bool _audio_library = false;
    // Held while a stream is being opened or is open, so that a refresh of the device list
    // never re-initialises PortAudio under it; released after the stream is closed.
    std::optional<PortAudioStreamLease> _stream_lease;
    // Last, so it is destroyed first: the stream stops before the lock and buffer go.
    StreamHandle _stream;
};

}  // namespace wrenfold
