// The pieces of a program test around the real `wrenfold` (test-env --sandbox ...): the hosted
// services' stand-ins, a receiving text field, and the client process with its log.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace wrenfold::testing {

// The Qt application name of the program (its accessibility tree, its X class).
inline constexpr const char* CLIENT_APP = "wrenfold";

// wrenfold_stand_ins, controlled over its loopback channel.
class StandIns {
public:
    StandIns();
    bool ready() const { return port_ > 0; }
    // The next transcriptions answer {"transcription": text} at once.
    void answer_transcription(const std::string& text);
    void set_transcription_reply(int status, const std::string& body, int delay_ms = 0);
    void set_manifest(int status, const std::string& body);
    nlohmann::json report() const;
    std::vector<std::string> secrets() const;
    int supabase_count(const std::string& route) const;

private:
    void put(const std::string& path, const nlohmann::json& body) const;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

// wrenfold_test_receiver: a focused text field in a process of its own.
class Receiver {
public:
    Receiver();
    std::string text() const;
    bool focused() const;
    // Waits until the field holds exactly `expected` (true) or `limit` passes.
    bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit);
    unsigned long window() const;
    const std::string& dump_path() const { return dump_; }

private:
    std::string dump_;
    std::unique_ptr<Process> process_;
};

struct ClientOptions {
    bool close_stdout = false;
    std::string program;                                   // empty: the real wrenfold
    std::vector<std::pair<std::string, std::string>> env;  // on top of the test's
};

// The program under test, its standard error in a log file of its own.
class Client {
public:
    explicit Client(ClientOptions options = {});
    std::string log() const { return process_->output(); }
    // Waits until the log holds `text` (at least `count` times).
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 60s,
                      int count = 1);
    std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_->wait(limit); }
    bool running() { return process_->running(); }
    Process& process() { return *process_; }

private:
    std::unique_ptr<Process> process_;
};

// The program's settings file (the same HOME and build settings as the program's).
std::string settings_path();
nlohmann::json read_settings();
// The pages the recorded browser was asked to open, in order (test-env --browser).
std::vector<std::string> browser_opened();
// From now on the recorded browser also loads the pages in headless Chromium.
void browser_loads_pages();
// How many times `text` occurs in `haystack`.
int occurrences(const std::string& haystack, const std::string& text);

}  // namespace wrenfold::testing
