// How long the worker spends turning a full 60 s recording into its upload: the WAV file in
// memory, the form parts with the headers, and (with a loopback receiver) the whole multipart
// POST as libcurl serialises and sends it. Prints figures; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dictation/transcription_request.h"
#include "net/http_client.h"

#ifdef WRENFOLD_BENCH_HTTPLIB
#include <httplib.h>

#include <thread>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median_ms;
    double best_ms;
};

// Runs `work` `rounds` times and sorts the durations. The median is the element at size/2, which
// is the upper middle for an even count: with 200 rounds it is index 100, the 101st fastest.
// `rounds` must be above zero, or `times` stays empty and the indexing is undefined.
template <typename Work>
Figures measure(int rounds, Work work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

void print(const char* what, Figures figures, std::size_t bytes) {
    // Throughput is taken from the median, not the best time: 1,920,000 bytes at a median of 2 ms
    // gives 1.92 / 0.002 = 960 MB/s.
    std::printf("%-44s median %8.3f ms  best %8.3f ms  (%.1f MB/s)\n", what, figures.median_ms,
                figures.best_ms, static_cast<double>(bytes) / 1e6 / (figures.median_ms / 1e3));
}

}  // namespace

int main() {
    // 960,000 frames at 2 bytes per 16-bit sample gives a PCM buffer of 1,920,000 bytes.
    constexpr std::size_t frames = 60 * 16000;
    std::string pcm(frames * 2, '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 31);
    // 960,000 / 16,000 = 60.0 s, passed as the recording's duration.
    const double duration = static_cast<double>(frames) / 16000.0;
    const std::string url = "http://127.0.0.1:9/v1/transcribe";

    std::printf("60 s of 16 kHz mono 16-bit audio: %zu bytes of PCM\n", pcm.size());
    // Each round adds a result size here, so the measured work is used. main returns 1 if it stays
    // 0.
    std::size_t sink = 0;
    print("WAV file in memory", measure(200, [&] { sink += wrenfold::make_wav_file(pcm).size(); }),
          pcm.size());
    print("WAV + form parts + headers (request ready)",
          measure(200,
                  [&] {
                      const wrenfold::HttpRequest request = wrenfold::build_transcription_request(
                          url, pcm, duration, "token", "v.bench", {});
                      sink += request.parts.back().data.size();
                  }),
          pcm.size());

#ifdef WRENFOLD_BENCH_HTTPLIB
    // A loopback receiver that reads the whole form and answers at once.
    httplib::Server server;
    server.Post("/v1/transcribe", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"transcription": "ok"})", "application/json");
    });
    // Any free port is bound first, then the listener runs on its own thread. The loop below waits
    // for it to run, so the first POST does not race the server's start.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string loopback = "http://127.0.0.1:" + std::to_string(port) + "/v1/transcribe";
    const wrenfold::HttpClient client;
    long status = 0;
    print("build + multipart POST over loopback",
          measure(30,
                  [&] {
                      const wrenfold::HttpRequest request = wrenfold::build_transcription_request(
                          loopback, pcm, duration, "token", "v.bench", {});
                      // Only the last round's status is kept and reported.
                      status = client.send(request).status;
                  }),
          pcm.size());
    // listen_after_bind blocks until stop, so stop must come before the join.
    server.stop();
    thread.join();
    if (status != 200) std::printf("loopback POST answered %ld\n", status);
#endif
    return sink == 0 ? 1 : 0;
}
