#pragma once

// A microphone stand-in inside a PulseAudio server: module-pipe-source fed from a FIFO by a
// thread that writes 10 ms of samples every 10 ms, so the source delivers in real time and in
// small pieces, as a sound card's capture does, and holds nothing older than a chunk or two
// when a stream starts.
//
// Why not the monitor of a null sink: module-null-sink, while no stream asks it for a low
// latency, renders in blocks of up to 2 s and sets its next wake-up that far ahead; a capture
// stream that attaches to its monitor later does not pull that wake-up in, so its first data
// (and any player's audio) waits up to 2 s. That is the null sink's timer, not the capture path
// a user has.
//
// The samples are a counter, sample i holding (i / 4) mod 65536, so a recording tells exactly
// which stretch of the signal it holds: compare it with what had been written when the
// recording was started and stopped.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::bench {

class PacedPipeSource {
public:
    static constexpr int RATE = 16000;
    static constexpr int CHUNK = RATE / 100;  // 10 ms

    // Loads the source into the PulseAudio server that pactl reaches (PULSE_SERVER /
    // XDG_RUNTIME_DIR) and starts feeding it. ready() tells whether that worked.
    PacedPipeSource(const std::filesystem::path& fifo, const std::string& source_name)
        : fifo_(fifo) {
        // The module makes the FIFO itself and refuses a path that exists.
        std::filesystem::remove(fifo_);
        const std::string load = "pactl load-module module-pipe-source source_name=" + source_name +
                                 " file=" + fifo_.string() +
                                 " format=s16le rate=16000 channels=1 2>/dev/null";
        if (FILE* out = popen(load.c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr) module_ = std::atoi(line);
            pclose(out);
        }
        if (module_ < 0) return;
        writer_ = std::thread([this] { _feed(); });
        // Ready once the source reads: the first chunk went through the FIFO.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (written() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~PacedPipeSource() {
        // The writer first: a write after the module closed the FIFO would raise SIGPIPE.
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (module_ >= 0)
            std::system(
                ("pactl unload-module " + std::to_string(module_) + " 2>/dev/null").c_str());
        std::filesystem::remove(fifo_);
    }
    PacedPipeSource(const PacedPipeSource&) = delete;
    PacedPipeSource& operator=(const PacedPipeSource&) = delete;

    bool ready() const { return written() > 0; }

    // How many samples the source has been given so far.
    long long written() const { return written_.load(); }

    static std::int16_t sample(long long index) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((index >> 2) & 0xFFFF));
    }

    // The index of the sample whose value is `value`, the one nearest to `near` (the counter
    // repeats every 262,144 samples, 16 s).
    static long long index_of(std::int16_t value, long long near) {
        const long long period = 65536LL * 4;
        const long long base = near - near % period;
        long long best = base + static_cast<long long>(static_cast<std::uint16_t>(value)) * 4;
        for (long long candidate : {best - period, best + period})
            if (std::llabs(candidate - near) < std::llabs(best - near)) best = candidate;
        return best;
    }

private:
    void _feed() {
        // Non-blocking and readable too: a microphone goes on in real time whether anyone
        // listens or not. PulseAudio reads the FIFO only while a stream records from it; while
        // nobody has read for a while, what waits is dropped here (the oldest first), so a
        // stream that starts finds at most a chunk or two from before its start, as a sound card
        // holds a period or so. While PulseAudio reads, nothing is dropped: a reader that falls
        // behind (a loaded machine) finds the FIFO's 64 KiB, 2 s, as a sound card's buffer.
        const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        std::array<std::int16_t, CHUNK> chunk{};
        constexpr int CHUNK_BYTES = static_cast<int>(sizeof chunk);
        const auto begin = std::chrono::steady_clock::now();
        auto last_read = begin - std::chrono::seconds(1);
        int queued_after_write = 0;
        long long index = 0;
        while (!stop_) {
            for (auto& value : chunk) value = sample(index++);
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * index / CHUNK));
            const auto now = std::chrono::steady_clock::now();
            if (_queued(fd) < queued_after_write) last_read = now;
            if (::write(fd, chunk.data(), CHUNK_BYTES) != CHUNK_BYTES) {
                _drop(fd, 0);
                if (::write(fd, chunk.data(), CHUNK_BYTES) != CHUNK_BYTES) break;
            }
            written_ = index;
            queued_after_write = _queued(fd);
            if (now - last_read > std::chrono::milliseconds(500) &&
                queued_after_write > 2 * CHUNK_BYTES) {
                _drop(fd, queued_after_write - CHUNK_BYTES);
                queued_after_write = CHUNK_BYTES;
            }
        }
        ::close(fd);
    }

    static int _queued(int fd) {
        int bytes = 0;
        return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
    }

    // Reads and discards `bytes` from the FIFO; everything in it when `bytes` is 0.
    static void _drop(int fd, int bytes) {
        std::array<char, 4096> sink{};
        const bool everything = bytes <= 0;
        while (everything || bytes > 0) {
            const std::size_t want =
                everything ? sink.size() : std::min<std::size_t>(sink.size(), std::size_t(bytes));
            const ssize_t got = ::read(fd, sink.data(), want);
            if (got <= 0) return;
            bytes -= static_cast<int>(got);
        }
    }

    std::filesystem::path fifo_;
    int module_ = -1;
    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> written_{0};
};

// What a recording from a PacedPipeSource holds, against the signal written between its start
// and its stop.
struct SignalCoverage {
    double missing_at_start_ms = 0;  // > 0: the recording begins later in the signal than the start
    double missing_at_end_ms = 0;    // > 0: it ends before what had been written at the stop
    long long gaps = 0;              // places where the counter jumps inside the recording
};

inline std::optional<SignalCoverage> signal_coverage(const std::vector<std::int16_t>& samples,
                                                     long long at_start, long long at_stop) {
    if (samples.empty()) return std::nullopt;
    SignalCoverage coverage;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const int step = static_cast<std::uint16_t>(samples[i] - samples[i - 1]);
        if (step > 1) ++coverage.gaps;
    }
    const long long first = PacedPipeSource::index_of(samples.front(), at_start);
    const long long last = PacedPipeSource::index_of(samples.back(), at_stop);
    coverage.missing_at_start_ms = double(first - at_start) * 1000.0 / PacedPipeSource::RATE;
    coverage.missing_at_end_ms = double(at_stop - last) * 1000.0 / PacedPipeSource::RATE;
    return coverage;
}

// The same for a recording in the capture format (16-bit little-endian bytes).
inline std::optional<SignalCoverage> signal_coverage(const std::string& pcm, long long at_start,
                                                     long long at_stop) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i])) |
            static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
    return signal_coverage(samples, at_start, at_stop);
}

}  // namespace wrenfold::bench
