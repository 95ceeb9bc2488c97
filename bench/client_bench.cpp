// The started program against the loopback stand-ins (bench/run starts it under test-env
// --sandbox with a window manager, keyring, PulseAudio and browser). Prints figures;
// asserts nothing. Measured from outside wherever possible:
//   - start to overlay mapped: from just before the fork to the overlay's MapNotify (X);
//     the release manifest answers at once (up to date). Targets: 150 ms. The overlay is
//     painted only once the event loop runs: the start to the client's first-run line is
//     printed too.
//   - resident memory when idle and signed in: VmRSS (and PSS) of the process. Target: 40 MB.
//   - F9 to the recorder's first audio block: from the XTEST key event to the recorder's
//     start in its log, plus the recorder's own "first audio block" figure. Target: 50 ms.
//     Once from a PulseAudio source paced in real time as a microphone is (bench/
//     paced_pipe_source.h; the null sink's monitor would measure that sink's idle timer),
//     once from an ALSA file device (unpaced: what the client itself adds).
//   - second F9 to the first typed character, 10 s of audio, stand-in answering at once: from
//     the XTEST key event to the receiver's first text change (both CLOCK_MONOTONIC).
//     Target: 30 ms. Broken down with the client's log and the stand-in's report: the stop,
//     the request's headers arriving (connection and TLS handshake done), the request's
//     latency (all of it, with the upload and the answer), the start of typing. The uploaded
//     recording is held against the paced source's signal: how much of what was said between the
//     two presses is missing at either end.
//
//   client_bench [--trials N] [--logs DIR]     DIR: where to keep the client's logs
#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "alsa_file_input.h"
#include "foundation/config.h"
#include "harness/scenario.h"
#include "harness/speech.h"
#include "paced_pipe_source.h"

// Last: Xlib's macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace wrenfold::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

long long unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Starts the client and answers the time from just before its fork to the overlay's MapNotify.
// Also answers the Unix time in ms at which the map was seen, to place it in the client's log.
std::optional<double> start_to_overlay_mapped(std::unique_ptr<Client>& client,
                                              long long* mapped_unix_ms) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    const auto started = Clock::now();
    client = std::make_unique<Client>();
    std::optional<double> figure;
    const int fd = ConnectionNumber(display);
    while (!figure && ms_between(started, Clock::now()) < 30'000) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify) {
                // Its own map is reported to the window itself, wherever a WM reparents it.
                XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask);
            } else if (event.type == MapNotify) {
                char* name = nullptr;
                if (XFetchName(display, event.xmap.window, &name) != 0 && name != nullptr) {
                    if (std::string(name) == "Wrenfold Overlay") {
                        figure = ms_between(started, Clock::now());
                        *mapped_unix_ms = unix_ms();
                    }
                    XFree(name);
                }
            }
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{0, 2000};
        select(fd + 1, &set, nullptr, nullptr, &wait);
    }
    XCloseDisplay(display);
    return figure;
}

struct Memory {
    double rss_mb = 0;
    double pss_mb = 0;
};

Memory memory_of(pid_t pid) {
    Memory memory;
    const auto field_kb = [](const std::string& text, const std::string& name) {
        const std::size_t at = text.find(name);
        return at == std::string::npos ? 0.0 : std::stod(text.substr(at + name.size()));
    };
    const std::string proc = "/proc/" + std::to_string(pid);
    memory.rss_mb = field_kb(read_file(proc + "/status"), "VmRSS:") / 1024.0;
    memory.pss_mb = field_kb(read_file(proc + "/smaps_rollup"), "Pss:") / 1024.0;
    return memory;
}

// Where the resident memory of `pid` lies: Rss and Pss (kB) summed per mapped file, with the
// anonymous mappings as "[anon]" and the heap as "[heap]". The largest first.
std::vector<std::tuple<std::string, long, long>> memory_by_mapping(pid_t pid) {
    std::map<std::string, std::pair<long, long>> sums;
    std::istringstream smaps(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line, current;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find(':') > line.find(' ')) {
            // "start-end perms offset dev inode   path"
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, path);
            if (path.empty()) path = "[anon]";
            current = path.substr(path.rfind('/') + 1);
        } else if (line.rfind("Rss:", 0) == 0) {
            sums[current].first += std::stol(line.substr(4));
        } else if (line.rfind("Pss:", 0) == 0) {
            sums[current].second += std::stol(line.substr(4));
        }
    }
    std::vector<std::tuple<std::string, long, long>> out;
    for (const auto& [name, kb] : sums) out.emplace_back(name, kb.first, kb.second);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return std::get<1>(a) > std::get<1>(b); });
    return out;
}

// F9 through XTEST; answers the moment just before the press, on both clocks.
struct Press {
    long long unix_ms;
    long long monotonic_ns;
};

Press press_f9() {
    Display* display = XOpenDisplay(nullptr);
    const KeyCode f9 = XKeysymToKeycode(display, XK_F9);
    const Press press{unix_ms(), monotonic_ns()};
    XTestFakeKeyEvent(display, f9, True, 0);
    XTestFakeKeyEvent(display, f9, False, 0);
    XSync(display, False);
    XCloseDisplay(display);
    return press;
}

// The Unix time in ms of a log line ("[2026-12-17 03:50:25,346] ..."), local time.
std::optional<long long> line_time(const std::string& line) {
    std::tm tm{};
    std::istringstream in(line.substr(1, 19));
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail() || line.size() < 24) return std::nullopt;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) * 1000 + std::stoll(line.substr(21, 3));
}

// The first line after `offset` that holds `text`.
std::optional<std::string> line_after(const std::string& log, std::size_t offset,
                                      const std::string& text) {
    const std::size_t at = log.find(text, offset);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = log.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

// The client's log lines around a moment: the last one logged before it and the first after.
std::string log_around(const std::string& log, long long unix_ms_at) {
    std::istringstream lines(log);
    std::string line, before, after;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '[') continue;
        const auto at = line_time(line);
        if (!at) continue;
        if (*at <= unix_ms_at) {
            before = line;
        } else {
            after = line;
            break;
        }
    }
    const auto text = [](const std::string& whole) {
        const std::size_t level = whole.find("] [");
        return level == std::string::npos ? whole : whole.substr(level + 2);
    };
    return "after " + text(before) + "\n      before " + text(after);
}

void print_series(const char* what, std::vector<double> values, const char* target) {
    if (values.empty()) {
        std::printf("%-50s no figure (see messages above)\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-50s median %8.1f   min %8.1f   max %8.1f   (n=%zu, target %s)\n", what,
                values[values.size() / 2], values.front(), values.back(), values.size(), target);
}

void wait_for_cooldown() { std::this_thread::sleep_for(std::chrono::milliseconds(10'500)); }

struct Figures {
    std::vector<double> overlay_first_run, overlay_signed_in;
    std::vector<std::string> overlay_in_log;
    std::vector<double> loop_first_run, loop_signed_in;
    std::vector<Memory> idle;
    std::vector<std::tuple<std::string, long, long>> idle_mappings;
    std::vector<double> f9_to_recorder, recorder_to_block, f9_to_block, file_f9_to_block;
    std::vector<double> stop_handled, api_latency, typing_starts, first_char, request_arrived;
    std::vector<double> lost_after_press, lost_before_stop;
    long long gaps = 0;
    long long overflows = 0;
};

// Presses F9, records ~0.5 s (dropped as too short), and answers F9 to the first audio block
// and its two parts.
void measure_first_block(Client& client, int& recordings, std::vector<double>& total,
                         std::vector<double>* to_recorder, std::vector<double>* to_block) {
    const std::size_t offset = client.log().size();
    const Press start = press_f9();
    ++recordings;
    client.wait_for_log("Recording started by RecordingManager", 30s, recordings);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    press_f9();
    client.wait_for_log("First audio block", 10s, recordings);
    const std::string log = client.log();
    const auto started = line_after(log, offset, "StreamingRecorder: Ensuring audio");
    const auto block = line_after(log, offset, "First audio block ");
    if (!started || !block || !line_time(*started)) return;
    const double recorder = double(*line_time(*started) - start.unix_ms);
    const double first = std::stod(block->substr(block->find("First audio block ") + 18));
    total.push_back(recorder + first);
    if (to_recorder) to_recorder->push_back(recorder);
    if (to_block) to_block->push_back(first);
    wait_for_cooldown();
}

// Records 10 s, presses F9 and answers when the first character reached the receiver.
void measure_first_char(Client& client, Receiver& receiver, StandIns& stand_ins,
                        const wrenfold::bench::PacedPipeSource* microphone, int& recordings,
                        Figures& figures) {
    const std::size_t typed_before = receiver.text().size();
    const long long written_at_start = microphone ? microphone->written() : 0;
    const std::size_t recording_offset = client.log().size();
    press_f9();
    ++recordings;
    client.wait_for_log("Recording started by RecordingManager", 30s, recordings);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::size_t offset = client.log().size();
    const long long written_at_stop = microphone ? microphone->written() : 0;
    const Press stop = press_f9();
    poll_until([&] { return receiver.text().size() > typed_before; }, 30s);
    std::istringstream times(read_file(receiver.dump_path() + ".times"));
    for (long long ns = 0, length = 0; times >> ns >> length;) {
        if (ns > stop.monotonic_ns) {
            figures.first_char.push_back(double(ns - stop.monotonic_ns) / 1e6);
            break;
        }
    }
    client.wait_for_log("Successfully typed transcription", 10s, recordings / 2);
    const std::string log = client.log();
    if (const auto line = line_after(log, offset, "Stopping recording"); line && line_time(*line)) {
        figures.stop_handled.push_back(double(*line_time(*line) - stop.unix_ms));
    }
    if (const auto line = line_after(log, offset, "API latency: ")) {
        figures.api_latency.push_back(std::stod(line->substr(line->find("API latency: ") + 13)));
    }
    if (const auto line = line_after(log, offset, "Type Text: Typing"); line && line_time(*line)) {
        figures.typing_starts.push_back(double(*line_time(*line) - stop.unix_ms));
    }
    for (std::size_t at = log.find("Audio input status", recording_offset); at != std::string::npos;
         at = log.find("Audio input status", at + 1))
        ++figures.overflows;
    const auto uploads = stand_ins.report()["uploads"];
    if (!uploads.empty() && uploads.back().contains("arrived_unix_ms")) {
        figures.request_arrived.push_back(
            double(uploads.back()["arrived_unix_ms"].get<long long>() - stop.unix_ms));
    }
    if (microphone && !uploads.empty() && uploads.back().contains("wav")) {
        const auto coverage = wrenfold::bench::signal_coverage(
            read_wav_samples(uploads.back()["wav"].get<std::string>()), written_at_start,
            written_at_stop);
        if (coverage) {
            figures.lost_after_press.push_back(coverage->missing_at_start_ms);
            figures.lost_before_stop.push_back(coverage->missing_at_end_ms);
            figures.gaps += coverage->gaps;
        }
    }
    wait_for_cooldown();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int trials = 3;
    std::string logs;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--trials") trials = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--logs") logs = argv[i + 1];
    }
    StandIns stand_ins;
    TrayHost tray;
    if (!stand_ins.ready() || !tray.ready()) {
        std::fprintf(stderr, "client_bench: run it through bench/run (test-env --sandbox ...)\n");
        return 1;
    }
    const std::string version(wrenfold::APP_VERSION);
    stand_ins.set_manifest(
        200, nlohmann::json{{"wrenfold", {{"latest", {{"version", version}}}}}}.dump());
    stand_ins.answer_transcription("Benchmark text.");
    Receiver receiver;
    Figures figures;
    // The default source of the runs below; test-env's own stays for the program tests.
    const wrenfold::bench::PacedPipeSource microphone(scratch_folder("microphone") + "/fifo",
                                                      "paced_microphone");
    if (!microphone.ready() ||
        std::system("pactl set-default-source paced_microphone >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "client_bench: the paced PulseAudio source could not be set up\n");
        return 1;
    }

    // Two runs from the speaking source: the first signs in, the second restores the session.
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<Client> client;
        long long mapped_at = 0;
        const auto overlay = start_to_overlay_mapped(client, &mapped_at);
        if (overlay)
            (run == 0 ? figures.overlay_first_run : figures.overlay_signed_in).push_back(*overlay);
        if (run == 0 && !sign_in(*client, stand_ins)) {
            std::fprintf(stderr, "client_bench: sign-in failed\n%s\n", client->log().c_str());
            return 1;
        }
        // Idle: the overlay has faded out and nothing runs.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        if (overlay) {
            const std::string log = client->log();
            figures.overlay_in_log.push_back(log_around(log, mapped_at));
            // The overlay is mapped while the window is still being built; it is painted once
            // the event loop runs, right after the first-run line.
            if (const auto line = line_after(log, 0, " run of "); line && line_time(*line)) {
                const double loop = double(*line_time(*line) - mapped_at) + *overlay;
                (run == 0 ? figures.loop_first_run : figures.loop_signed_in).push_back(loop);
            }
        }
        figures.idle.push_back(memory_of(client->process().pid()));
        if (run == 1) figures.idle_mappings = memory_by_mapping(client->process().pid());
        if (!logs.empty()) {
            const std::string proc = "/proc/" + std::to_string(client->process().pid());
            std::ofstream(logs + "/client-run" + std::to_string(run + 1) + ".smaps")
                << read_file(proc + "/smaps");
        }
        int recordings = 0;
        for (int trial = 0; trial < trials; ++trial) {
            activate(receiver.window());
            measure_first_block(*client, recordings, figures.f9_to_block, &figures.f9_to_recorder,
                                &figures.recorder_to_block);
            activate(receiver.window());
            measure_first_char(*client, receiver, stand_ins, &microphone, recordings, figures);
        }
        choose_tray_entry("Exit");
        client->wait_exit(30s);
        if (!logs.empty())
            std::ofstream(logs + "/client-run" + std::to_string(run + 1) + ".log") << client->log();
    }
    // A third run whose default input is an ALSA file device: no audio server in the way.
    {
        const AlsaFileInput input(scratch_folder("file-input"), "Benchmark speech.");
        ClientOptions options;
        options.env = {{"ALSA_CONFIG_PATH", input.asoundrc_path().string()},
                       {"JACK_NO_START_SERVER", "1"}};
        Client client(options);
        client.wait_for_log("Subsequent run of", 30s);
        int recordings = 0;
        for (int trial = 0; trial < trials; ++trial) {
            measure_first_block(client, recordings, figures.file_f9_to_block, nullptr, nullptr);
        }
        choose_tray_entry("Exit");
        client.wait_exit(30s);
    }

    std::printf("== client (the started program against loopback stand-ins)\n");
    print_series("start to overlay mapped, first run (ms)", figures.overlay_first_run, "150 ms");
    print_series("start to overlay mapped, signed in (ms)", figures.overlay_signed_in, "150 ms");
    print_series("  start to the event loop, first run (ms)", figures.loop_first_run, "-");
    print_series("  start to the event loop, signed in (ms)", figures.loop_signed_in, "-");
    for (const std::string& place : figures.overlay_in_log)
        std::printf("  the overlay was mapped %s\n", place.c_str());
    for (std::size_t i = 0; i < figures.idle.size(); ++i) {
        std::printf("%-50s RSS %6.1f MB   PSS %6.1f MB   (target 40 MB)\n",
                    i == 0 ? "idle, signed in (after sign-in)" : "idle, signed in (restored)",
                    figures.idle[i].rss_mb, figures.idle[i].pss_mb);
    }
    std::printf("  largest parts, restored (kB):");
    for (std::size_t i = 0; i < figures.idle_mappings.size() && i < 12; ++i) {
        const auto& [name, rss, pss] = figures.idle_mappings[i];
        std::printf("%s %s %ld/%ld", i % 4 == 0 ? "\n   " : ",", name.c_str(), rss, pss);
    }
    std::printf("  (RSS/PSS)\n");
    print_series("F9 to first audio block, PulseAudio mic (ms)", figures.f9_to_block, "50 ms");
    print_series("  F9 to recorder start", figures.f9_to_recorder, "-");
    print_series("  recorder start to first block", figures.recorder_to_block, "-");
    print_series("F9 to first audio block, ALSA file (ms)", figures.file_f9_to_block, "50 ms");
    print_series("second F9 to first typed char, 10 s (ms)", figures.first_char, "30 ms");
    print_series("  F9 to stop handled", figures.stop_handled, "-");
    print_series("  F9 to the request's headers at the stand-in", figures.request_arrived, "-");
    print_series("  request latency (connection, upload, answer)", figures.api_latency, "-");
    print_series("  F9 to typing starts", figures.typing_starts, "-");
    print_series("audio lost after the first F9 (ms)", figures.lost_after_press, "-");
    print_series("audio lost before the second F9 (ms, < 0: none)", figures.lost_before_stop, "-");
    std::printf("%-50s %lld\n", "gaps inside the uploaded recordings", figures.gaps);
    std::printf("%-50s %lld\n", "input status flags in the client's log", figures.overflows);
    return 0;
}
