// Time from StreamingRecorder::start_recording() to its first kept block, on three inputs:
//   - an ALSA file PCM (not paced: it delivers as fast as it is read);
//   - a PulseAudio source paced in real time like a microphone (module-pipe-source fed every
//     10 ms), through the ALSA pulse plugin: the path a desktop user's microphone takes. Its
//     counter signal also shows whether a recording holds everything from its start to its
//     stop;
//   - the monitor of a PulseAudio null sink through the same plugin, for comparison: an idle
//     null sink renders in blocks of up to 2 s, and a new capture stream waits for its timer.
// Prints figures; asserts nothing. Target: first callback within 50 ms.
//
//   audio_first_callback_bench [--trials N] [--no-pulse]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_file_input.h"
#include "dictation/device_manager.h"
#include "dictation/portaudio_library.h"
#include "dictation/sound_recorder.h"
#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "foundation/logger_service.h"
#include "paced_pipe_source.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using wrenfold::StreamingRecorder;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Trial {
    double start_returned_ms;  // start_recording() itself
    double first_block_ms;     // from the call to the first kept block
};

std::optional<Trial> measure_once(int device) {
    StreamingRecorder recorder(16000, 1, device);
    const auto begin = Clock::now();
    if (!recorder.start_recording()) return std::nullopt;
    const double started = ms_since(begin);
    const auto give_up = begin + std::chrono::seconds(10);
    // Spin: a sleep here would blur the figure by the scheduler's granularity.
    while (recorder.captured_frames() == 0) {
        if (Clock::now() > give_up) return std::nullopt;
        std::this_thread::yield();
    }
    const double first = ms_since(begin);
    recorder.get_audio_data();
    return Trial{started, first};
}

// Whether a recording of `seconds` holds the source's signal from the moment the start was
// asked for to the moment the recording was collected: a stream that starts late, or a stop that
// drops blocks still on their way, loses what the user said.
void report_signal_coverage(const wrenfold::bench::PacedPipeSource& source, int device,
                            double seconds) {
    StreamingRecorder recorder(16000, 1, device);
    const long long at_start = source.written();
    if (!recorder.start_recording()) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long at_stop = source.written();
    const auto audio = recorder.get_audio_data();
    const auto coverage =
        audio ? wrenfold::bench::signal_coverage(audio->first, at_start, at_stop) : std::nullopt;
    if (!coverage) {
        std::printf("   a %.1f s recording holds no audio\n", seconds);
        return;
    }
    std::printf(
        "   a %.1f s recording: %.2f s of audio; signal lost at its start %.1f ms, at its end "
        "%.1f ms (negative: none lost, it holds more), %lld gaps\n",
        seconds, audio->second, coverage->missing_at_start_ms, coverage->missing_at_end_ms,
        coverage->gaps);
}

void report(const char* title, int device, int trials) {
    std::printf("== %s\n", title);
    const auto cold = measure_once(device);
    if (!cold) {
        std::printf("   could not record from this input\n");
        return;
    }
    std::vector<double> first;
    std::vector<double> started;
    for (int i = 0; i < trials; ++i) {
        if (const auto trial = measure_once(device)) {
            first.push_back(trial->first_block_ms);
            started.push_back(trial->start_returned_ms);
        }
    }
    std::sort(first.begin(), first.end());
    std::sort(started.begin(), started.end());
    std::printf(
        "   first stream on this input: first callback after %.2f ms (start_recording %.2f ms)\n",
        cold->first_block_ms, cold->start_returned_ms);
    if (first.empty()) return;
    const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf(
        "   next %zu streams: first callback median %.2f ms, min %.2f, max %.2f"
        " (start_recording median %.2f ms)\n",
        first.size(), median(first), first.front(), first.back(), median(started));
    std::printf("   target <= 50 ms: %s\n",
                first.back() <= 50.0 && cold->first_block_ms <= 50.0
                    ? "met"
                    : (median(first) <= 50.0 ? "met by the median" : "missed"));
}

// A private PulseAudio server with a 16 kHz mono null sink; stopped by its pid at exit.
class PulseServer {
public:
    explicit PulseServer(const std::filesystem::path& dir) {
        const std::string log = (dir / "pulseaudio.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {
            "pulseaudio",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "-n",
            "--use-pid-file=no",
            "--disable-shm=yes",
            "--load=module-native-protocol-unix",
            "--load=module-null-sink sink_name=nullsink rate=16000 channels=1 format=s16le",
            nullptr};
        if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char**>(argv),
                         environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PulseServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool wait_ready() const {
        if (pid_ <= 0) return false;
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < give_up) {
            if (std::system("pactl info >/dev/null 2>&1") == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

std::optional<int> device_named(wrenfold::DeviceManager& manager, const std::string& name) {
    for (const auto& device : manager.get_devices())
        if (device.name == name) return device.device_id;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    int trials = 20;
    bool pulse = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc)
            trials = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--no-pulse") == 0)
            pulse = false;
    }
    // Only warnings and errors: the recorder's debug lines would drown the figures.
    wrenfold::WrenfoldLogger::setup(std::nullopt, wrenfold::LogLevel::WARNING);
    wrenfold::override_packaged_run(true);

    const std::filesystem::path dir = wrenfold::testing::scratch_dir("audio-bench");
    std::filesystem::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
    // PulseAudio and its client plugin find each other here, away from any real session.
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);

    const wrenfold::testing::AlsaFileInput input(dir / "audio", "Measuring the first callback");
    std::optional<PulseServer> server;
    std::optional<wrenfold::bench::PacedPipeSource> microphone;
    if (pulse) {
        server.emplace(dir);
        if (server->wait_ready()) {
            microphone.emplace(dir / "microphone.fifo", "paced_microphone");
            std::ofstream conf(input.asoundrc_path(), std::ios::app);
            conf << "pcm.dictmic { type pulse device \"paced_microphone\"\n"
                 << "  hint { show on description \"Wrenfold paced microphone\" } }\n"
                 << "pcm.dictpulse { type pulse device \"nullsink.monitor\"\n"
                 << "  hint { show on description \"Wrenfold null sink monitor\" } }\n";
        } else {
            std::printf("PulseAudio did not start; see %s\n", (dir / "pulseaudio.log").c_str());
            pulse = false;
        }
    }
    input.select();

    const auto init_begin = Clock::now();
    wrenfold::ensure_portaudio_initialized();
    std::printf("PortAudio initialisation: %.2f ms\n", ms_since(init_begin));

    wrenfold::ConfigManager config;
    wrenfold::DeviceManager manager(&config);
    if (const auto file = device_named(manager, wrenfold::testing::FILE_INPUT_PCM))
        report("ALSA file PCM (not paced)", *file, trials);
    else
        std::printf("the ALSA file input is not listed\n");
    if (pulse) {
        // The paced microphone first: its first stream is also the first after the server
        // started.
        const auto paced = device_named(manager, "dictmic");
        if (paced && microphone->ready()) {
            report("PulseAudio paced source (microphone stand-in) through the ALSA pulse plugin",
                   *paced, trials);
            for (int i = 0; i < 3; ++i) report_signal_coverage(*microphone, *paced, 3.0);
        } else {
            std::printf("the PulseAudio paced source is not available\n");
        }
        if (const auto monitor = device_named(manager, "dictpulse"))
            report("PulseAudio null-sink monitor (idle sink: waits for its render timer)", *monitor,
                   std::min(trials, 5));
        else
            std::printf("the PulseAudio null-sink monitor is not listed\n");
    }
    microphone.reset();
    server.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
