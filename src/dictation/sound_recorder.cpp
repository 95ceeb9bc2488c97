/*
 * Captures microphone audio through a PortAudio callback stream and hands it out as 16-bit
 * little-endian PCM, or writes it as a WAV file. start_recording reserves the buffer and resets
 * the shared state under the lock, then opens and starts a stream. The stream's C trampoline
 * passes each block to _audio_callback, which appends it under the same lock. get_audio_data and
 * stop_recording close the stream before _take_recording swaps the buffer out, because stopping
 * waits for a running callback. _close_stream releases the stream handle and then the lease, and
 * the destructor, error paths and cleanup all go through it.
 */
#include "dictation/sound_recorder.h"

#include <portaudio.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <system_error>

#include "dictation/portaudio_library.h"
#include "foundation/app_paths.h"
#include "foundation/json_text.h"
#include "foundation/logger_service.h"
#include "foundation/native.h"

namespace wrenfold {
namespace {

// The function-local static looks the logger up once, on the first call; C++ makes that first
// initialisation thread-safe, and the audio thread logs too.
const Logger& log() {
    static Logger& logger = get_logger("utils.sound_recorder");
    return logger;
}

// The workflow ends every recording after 60 s; two seconds on top cover its timer firing late
// and the blocks still in flight when the stream stops.
constexpr int RESERVED_SECONDS = 62;

// Appends the lowest `bytes` bytes of `value`, least significant first; 16 with bytes = 2 appends
// 0x10, 0x00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// user_data is the recorder that start_recording passed to Pa_OpenStream. Returning paContinue
// keeps the stream running until it is stopped, so only the recorder's flag decides whether a
// block is kept.
int stream_callback(const void* input, void* /*output*/, unsigned long frames,
                    const PaStreamCallbackTimeInfo* /*time_info*/, PaStreamCallbackFlags status,
                    void* user_data) {
    static_cast<StreamingRecorder*>(user_data)->_audio_callback(
        static_cast<const std::int16_t*>(input), frames, status);
    return paContinue;
}

// Loads the audio facility: PortAudio, initialised once per process. The sample blocks are plain
// code here, so there is nothing else to load.
void _import_audio_deps() {
    // Any initialisation failure becomes a runtime_error carrying an install hint; start_recording
    // catches it, logs it and returns false.
    try {
        ensure_portaudio_initialized();
    } catch (const std::exception& error) {
        throw std::runtime_error(
            std::string("Audio dependencies are missing. Please install the PortAudio library "
                        "(libportaudio2) and make sure an audio system is available "
                        "(PortAudio could not be initialised: ") +
            error.what() + ")");
    }
}

}  // namespace

// The RIFF size is 36 + data_bytes: the 44-byte header minus the 8 bytes of "RIFF" and the size
// field. At 16000 Hz mono, one second is 32000 data bytes, a RIFF size of 32036, a byte rate of
// 32000 and a block alignment of 2.
std::string wav_header_int16(std::uint32_t data_bytes, int sample_rate, int num_channels) {
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    const auto channels = static_cast<std::uint32_t>(num_channels);
    std::string header;
    header.reserve(44);
    header += "RIFF";
    put_le(header, 36 + data_bytes, 4);
    header += "WAVE";
    header += "fmt ";
    put_le(header, 16, 4);  // size of the fmt chunk
    put_le(header, 1, 2);   // PCM
    put_le(header, channels, 2);
    put_le(header, rate, 4);
    put_le(header, rate * channels * 2, 4);  // byte rate
    put_le(header, channels * 2, 2);         // block alignment
    put_le(header, 16, 2);                   // bits per sample
    header += "data";
    put_le(header, data_bytes, 4);
    return header;
}

void _write_wav_int16(std::string_view samples_interleaved,
                      const std::filesystem::path& output_path, int sample_rate, int num_channels) {
    // This bound keeps 36 + size within the 32-bit RIFF size field written by the header.
    if (samples_interleaved.size() > 0xFFFFFFFFu - 36)
        throw std::runtime_error("Recording too long for a WAV file");
    std::string content = wav_header_int16(static_cast<std::uint32_t>(samples_interleaved.size()),
                                           sample_rate, num_channels);
    content.append(samples_interleaved);
    write_file_atomically(output_path, content);
}

void _ensure_directory(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent, so nothing is created for it.
    if (!folder.empty()) std::filesystem::create_directories(folder);
}

std::filesystem::path get_recordings_dir() {
    // weakly_canonical normalises the path without needing the recordings folder to exist.
    const std::filesystem::path root = std::filesystem::absolute(get_program_root_dir());
    return std::filesystem::weakly_canonical(root.parent_path() / "recordings");
}

std::string generate_recording_filename(std::string_view prefix) {
    const std::tm now = native::local_time(std::time(nullptr));
    char stamp[32];
    // The stamp is 15 characters plus the terminator, so 32 bytes always fit.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &now);
    return std::string(prefix) + "_" + stamp + ".wav";
}

std::string describe_input_status(unsigned long status_flags) {
    // Each flag is tested on its own, so several set flags come out comma-joined in this table's
    // order.
    static constexpr std::pair<PaStreamCallbackFlags, const char*> NAMES[] = {
        {paInputOverflow, "input overflow"},     {paInputUnderflow, "input underflow"},
        {paOutputUnderflow, "output underflow"}, {paOutputOverflow, "output overflow"},
        {paPrimingOutput, "priming output"},
    };
    std::string text;
    for (const auto& [flag, name] : NAMES) {
        if ((status_flags & flag) == 0) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

void StreamingRecorder::StreamCloser::operator()(void* stream) const noexcept {
    // PortAudio's error codes for stop and close are of no use to the caller: the handle is
    // gone either way. Pa_StopStream returns only once no callback runs any more.
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
}

StreamingRecorder::StreamingRecorder(int sample_rate, int num_channels, std::optional<int> device,
                                     bool save_to_disk)
    : sample_rate(sample_rate),
      num_channels(num_channels),
      device(device),
      save_to_disk(save_to_disk) {}

StreamingRecorder::~StreamingRecorder() {
    // Before the members go: a running callback uses the lock and the buffer.
    _close_stream();
}

void StreamingRecorder::_ensure_audio_deps() {
    // The flag is set only after a successful load, so a failed load is tried again on the next
    // start.
    if (_audio_library) return;
    _import_audio_deps();
    _audio_library = true;
}

void StreamingRecorder::_close_stream() noexcept {
    // The stream goes first, and its deleter stops and closes it; the lease is released only after
    // that, matching its rule of covering an open stream.
    _stream.reset();
    _stream_lease.reset();
}

bool StreamingRecorder::start_recording() {
    if (is_recording) {
        log().warning("Recording is already in progress");
        return false;
    }
    // Taken before the dependency load, so the logged start-up latency includes it.
    const auto start_requested_at = std::chrono::steady_clock::now();
    try {
        log().debug("🎤 StreamingRecorder: Ensuring audio dependencies...");
        _ensure_audio_deps();

        // Allocated here, on the controlling thread, so the callback only copies.
        std::vector<std::int16_t> buffer;
        // At 16000 Hz mono this reserves 16000 × 1 × 62 = 992000 samples. std::max keeps a
        // negative setting from wrapping into a huge size_t.
        buffer.reserve(static_cast<std::size_t>(std::max(sample_rate, 0)) *
                       static_cast<std::size_t>(std::max(num_channels, 0)) * RESERVED_SECONDS);
        // A stream left by an earlier recording that was never collected.
        _close_stream();
        {
            std::lock_guard lock(_lock);
            // Swapping installs the reserved buffer. The previous recording ends up in `buffer`
            // and is freed when it leaves scope, outside the lock.
            _recorded_frames.swap(buffer);
            _recorded_blocks = 0;
            _start_requested_at = start_requested_at;
            _first_block_at.reset();
            // The flag is set before the stream opens, so the very first callback keeps its block;
            // the catch clears it if opening fails.
            is_recording = true;
        }

        log().debug("🎤 StreamingRecorder: Creating input stream...");
        // Taken before the device lookup, so the device list cannot be re-initialised while the
        // stream is being opened.
        _stream_lease.emplace();
        const PaDeviceIndex index =
            device ? static_cast<PaDeviceIndex>(*device) : Pa_GetDefaultInputDevice();
        if (index == paNoDevice) throw std::runtime_error("No default input device available");
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr)
            throw std::runtime_error(portaudio_error_text(paInvalidDevice) + " (device " +
                                     std::to_string(index) + ")");
        PaStreamParameters parameters{};
        parameters.device = index;
        parameters.channelCount = num_channels;
        parameters.sampleFormat = paInt16;
        // The high input latency makes the host use larger buffers and fewer callbacks.
        parameters.suggestedLatency = info->defaultHighInputLatency;
        parameters.hostApiSpecificStreamInfo = nullptr;
        PaStream* raw = nullptr;
        const PaError open_error =
            Pa_OpenStream(&raw, &parameters, nullptr, sample_rate, paFramesPerBufferUnspecified,
                          paNoFlag, stream_callback, this);
        if (open_error != paNoError) throw std::runtime_error(portaudio_error_text(open_error));
        // From here the handle owns the stream, so any later throw closes it.
        _stream.reset(raw);

        log().debug("🎤 StreamingRecorder: Starting stream...");
        const PaError start_error = Pa_StartStream(raw);
        if (start_error != paNoError) {
            const std::string text = portaudio_error_text(start_error);
            // An opened stream holds the device; never keep one that did not start.
            _close_stream();
            throw std::runtime_error(text);
        }
        log().info("✅ StreamingRecorder: Started (sample_rate=" + std::to_string(sample_rate) +
                   ", channels=" + std::to_string(num_channels) + ")");
        return true;
    } catch (const std::exception& error) {
        log().error(std::string("Failed to start recording: ") + error.what());
        // Closes whatever was opened and releases the lease. The flag is cleared under the lock
        // that guards it.
        _close_stream();
        std::lock_guard lock(_lock);
        is_recording = false;
        return false;
    }
}

void StreamingRecorder::_audio_callback(const std::int16_t* indata, unsigned long frames,
                                        unsigned long status_flags) noexcept {
    if (status_flags != 0)
        log().debug("🎤 Audio input status: " + describe_input_status(status_flags));

    std::size_t blocks = 0;
    {
        std::lock_guard lock(_lock);
        // Once a take or cleanup has cleared the flag, late blocks are dropped.
        if (!is_recording) return;
        // A null input block is still counted, so a recording can have blocks but no samples.
        if (indata != nullptr) {
            // This is a sample count: 1024 frames in stereo are 2048 samples.
            const std::size_t count = frames * static_cast<std::size_t>(num_channels);
            try {
                // Within the reserved room this never allocates; only a recording longer than
                // the workflow allows grows the buffer.
                _recorded_frames.insert(_recorded_frames.end(), indata, indata + count);
            } catch (const std::bad_alloc&) {
                // A block that could not be stored is neither kept nor counted.
                return;
            }
        }
        // The count is copied into a local, so the progress log below runs outside the lock.
        blocks = ++_recorded_blocks;
        if (blocks == 1) _first_block_at = std::chrono::steady_clock::now();
    }
    // Logs every 500th block.
    if (blocks % 500 == 0)
        log().debug("🎤 Audio callback: " + std::to_string(blocks) + " frames captured");
}

std::vector<std::int16_t> StreamingRecorder::_take_recording(std::size_t* blocks) {
    std::vector<std::int16_t> samples;
    std::optional<std::chrono::steady_clock::duration> first_block_after;
    {
        std::lock_guard lock(_lock);
        // The flag is cleared in the same locked section as the swap, so no block can land after
        // the samples are taken.
        is_recording = false;
        if (blocks != nullptr) *blocks = _recorded_blocks;
        samples.swap(_recorded_frames);
        _recorded_blocks = 0;
        // The latency exists only when at least one block arrived.
        if (_first_block_at) first_block_after = *_first_block_at - _start_requested_at;
        _first_block_at.reset();
    }
    if (first_block_after) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(*first_block_after).count();
        // Splits microseconds into milliseconds and a tenth: 123456 µs logs as "123.4 ms".
        log().debug("🎤 StreamingRecorder: First audio block " + std::to_string(micros / 1000) +
                    "." + std::to_string(micros % 1000 / 100) +
                    " ms after the start was asked for");
    }
    return samples;
}

std::pair<std::string, double> StreamingRecorder::_to_pcm(
    const std::vector<std::int16_t>& samples) const {
    std::string bytes;
    bytes.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The unsigned cast keeps the two's-complement bits: -2 becomes 0xFFFE and is stored as FE
        // FF.
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
    // The duration is frames / sample_rate: 32000 mono samples at 16000 Hz give 2.0 s. Zero
    // channels give a duration of 0.
    const std::size_t frames =
        num_channels > 0 ? samples.size() / static_cast<std::size_t>(num_channels) : 0;
    return {std::move(bytes), static_cast<double>(frames) / static_cast<double>(sample_rate)};
}

std::optional<std::pair<std::string, double>> StreamingRecorder::get_audio_data() {
    // Stop first, outside the lock: the callback takes the same lock, and stopping waits for it.
    if (is_recording && _stream) _close_stream();
    std::size_t blocks = 0;
    const std::vector<std::int16_t> samples = _take_recording(&blocks);
    // Answers nullopt when no callback was counted. A recording of counted but empty blocks still
    // yields empty bytes and a duration of 0.
    if (blocks == 0) return std::nullopt;
    return _to_pcm(samples);
}

std::optional<std::filesystem::path> StreamingRecorder::stop_recording(
    std::optional<bool> save_to_disk_now) {
    // Guards a second stop; it returns nullopt as the other failure paths do.
    if (!is_recording) {
        log().warning("No recording in progress");
        return std::nullopt;
    }
    try {
        log().debug("🎤 StreamingRecorder: Stopping stream...");
        // Closed before the take, for the same reason as in get_audio_data.
        _close_stream();
        std::size_t blocks = 0;
        const std::vector<std::int16_t> samples = _take_recording(&blocks);
        log().debug("🎤 StreamingRecorder: Checking recorded frames (" + std::to_string(blocks) +
                    " frames)");
        if (blocks == 0) {
            log().warning("❌ StreamingRecorder: No audio data recorded");
            return std::nullopt;
        }
        const std::size_t frames =
            num_channels > 0 ? samples.size() / static_cast<std::size_t>(num_channels) : 0;
        log().debug("🎤 StreamingRecorder: Concatenated recording shape: (" +
                    std::to_string(frames) + ", " + std::to_string(num_channels) + ")");

        // An argument overrides the save_to_disk field; nullopt falls back to the field.
        if (!save_to_disk_now.value_or(save_to_disk)) {
            log().info("🎤 StreamingRecorder: Recording stopped (not saved to disk)");
            return std::nullopt;
        }
        // The name is fixed, so each saved recording replaces the previous file.
        const std::filesystem::path output_path = get_recordings_dir() / "current_recording.wav";
        log().debug("🎤 StreamingRecorder: Saving to " + output_path.string());
        _ensure_directory(output_path);
        const auto [bytes, duration] = _to_pcm(samples);
        _write_wav_int16(bytes, output_path, sample_rate, num_channels);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", duration);
        log().info("✅ StreamingRecorder: Recording saved to: " + output_path.string() +
                   " (duration: " + seconds + "s)");
        return output_path;
    } catch (const std::exception& error) {
        log().error(std::string("Failed to stop recording: ") + error.what());
        return std::nullopt;
    }
}

bool StreamingRecorder::is_active() const { return is_recording; }

void StreamingRecorder::cleanup() {
    _close_stream();
    // The dropped samples are swapped out under the lock and freed when `dropped` leaves scope,
    // outside it.
    std::vector<std::int16_t> dropped;
    {
        std::lock_guard lock(_lock);
        is_recording = false;
        dropped.swap(_recorded_frames);
        _recorded_blocks = 0;
    }
}

std::size_t StreamingRecorder::captured_frames() const {
    // Locked because the callback appends concurrently; samples are divided by channels to give
    // frames.
    std::lock_guard lock(_lock);
    return num_channels > 0 ? _recorded_frames.size() / static_cast<std::size_t>(num_channels) : 0;
}

}  // namespace wrenfold
