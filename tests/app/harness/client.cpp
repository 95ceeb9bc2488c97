#include "client.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/app_paths.h"

namespace wrenfold::testing {

StandIns::StandIns() {
    const std::string dir = scratch_folder("stand-ins");
    const std::string ready = dir + "/ready";
    ProcessOptions options;
    options.argv = {WRENFOLD_STAND_INS, "--ready-file", ready, "--record-dir", dir + "/uploads"};
    options.output_path = dir + "/stand-ins.log";
    process_ = std::make_unique<Process>(std::move(options));
    // Waits up to 20 s for the ready file or for the process to end; if the file never appears,
    // reading it yields an empty string, the port stays 0 and ready() reports false.
    poll_until([&] { return std::filesystem::exists(ready) || !process_->running(); }, 20s);
    std::istringstream(read_file(ready)) >> port_;
}

// Each control request must answer 204; any other status, or no reply at all, throws with the
// control path in the message.
void StandIns::put(const std::string& path, const nlohmann::json& body) const {
    httplib::Client control("127.0.0.1", port_);
    const auto res = control.Put(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 204) throw std::runtime_error("stand-in control failed: " + path);
}

// Status 200, no delay, and a JSON body: text "hi" gives {"transcription":"hi"}.
void StandIns::answer_transcription(const std::string& text) {
    set_transcription_reply(200, nlohmann::json{{"transcription", text}}.dump());
}

void StandIns::set_transcription_reply(int status, const std::string& body, int delay_ms) {
    put("/transcription", {{"status", status}, {"body", body}, {"delay_ms", delay_ms}});
}

void StandIns::set_manifest(int status, const std::string& body) {
    put("/manifest", {{"status", status}, {"body", body}});
}

nlohmann::json StandIns::report() const {
    httplib::Client control("127.0.0.1", port_);
    const auto res = control.Get("/report");
    if (!res || res->status != 200) throw std::runtime_error("stand-in report failed");
    return nlohmann::json::parse(res->body);
}

std::vector<std::string> StandIns::secrets() const {
    httplib::Client control("127.0.0.1", port_);
    const auto res = control.Get("/secrets");
    if (!res || res->status != 200) throw std::runtime_error("stand-in secrets failed");
    return nlohmann::json::parse(res->body).get<std::vector<std::string>>();
}

int StandIns::supabase_count(const std::string& route) const {
    return report()["supabase"].value(route, 0);
}

// Ready once the receiver has written its focus file and its window is visible under its exact
// title, or after 20 s.
Receiver::Receiver() : dump_(scratch_folder("receiver") + "/text") {
    ProcessOptions options;
    options.argv = {WRENFOLD_RECEIVER, "--dump", dump_};
    options.output_path = scratch_folder("receiver") + "/receiver.log";
    process_ = std::make_unique<Process>(std::move(options));
    poll_until([&] { return std::filesystem::exists(dump_ + ".focus") && window() != 0; }, 20s);
}

std::string Receiver::text() const { return read_file(dump_); }

bool Receiver::focused() const { return read_file(dump_ + ".focus") == "1"; }

bool Receiver::wait_for_text(const std::string& expected, std::chrono::milliseconds limit) {
    return poll_until([&] { return text() == expected; }, limit);
}

// Takes the first id xdotool prints; no match or unparsable output leaves 0.
unsigned long Receiver::window() const {
    const CommandResult found =
        run_command({"xdotool", "search", "--onlyvisible", "--name", "^Wrenfold test receiver$"});
    unsigned long id = 0;
    std::istringstream(found.output) >> id;
    return id;
}

Client::Client(ClientOptions options) {
    // Counts clients across the whole test binary so each run logs to its own file: the first
    // Client writes run-1.log, the second run-2.log.
    static int runs = 0;
    ProcessOptions process;
    process.argv = {options.program.empty() ? std::string(WRENFOLD_PROGRAM) : options.program};
    // Qt exposes its widgets on the accessibility bus, where the tests read what they show.
    process.env = {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    // The caller's entries come after the accessibility switch in the list handed to Process.
    process.env.insert(process.env.end(), options.env.begin(), options.env.end());
    process.output_path = scratch_folder("client") + "/run-" + std::to_string(++runs) + ".log";
    process.close_stdout = options.close_stdout;
    process_ = std::make_unique<Process>(std::move(process));
}

bool Client::wait_for_log(const std::string& text, std::chrono::milliseconds limit, int count) {
    return poll_until([&] { return occurrences(log(), text) >= count; }, limit);
}

std::string settings_path() { return wrenfold::get_config_path("wrenfold_config.json").string(); }

nlohmann::json read_settings() {
    const std::string text = read_file(settings_path());
    // A missing or empty file reads as an empty object; malformed JSON gives nlohmann's discarded
    // value instead of an exception.
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
}

std::vector<std::string> browser_opened() {
    std::vector<std::string> urls;
    std::istringstream lines(read_file(env_or("WRENFOLD_BROWSER_DIR") + "/opened"));
    for (std::string line; std::getline(lines, line);) urls.push_back(line);
    return urls;
}

// Creating the empty open-pages file is the whole signal; the temporary stream also truncates any
// existing one.
void browser_loads_pages() { std::ofstream(env_or("WRENFOLD_BROWSER_DIR") + "/open-pages"); }

// Counts non-overlapping occurrences, because the search resumes after each match: "aa" occurs
// twice in "aaaaa".
int occurrences(const std::string& haystack, const std::string& text) {
    int count = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos;
         at = haystack.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

}  // namespace wrenfold::testing
