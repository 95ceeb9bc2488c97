// Shared helpers of the storage tests: a log capture, scratch folders, files, and a way to ask
// Debian's python3-cryptography for an independent opinion.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/logger_service.h"
#include "platform/testing/memory_credential_store.h"
#include "storage/secure_storage.h"
#include "support/log_capture.h"

namespace wrenfold::test {

namespace fs = std::filesystem;

// The log lines of one logger as "LEVEL message".
class LogCapture {
public:
    // The stored prefix is "[wrenfold.<logger>] " with its closing bracket and blank, so a logger
    // named "auth.user_storage" does not also pick up lines of a logger whose name only starts
    // with that text.
    explicit LogCapture(std::string logger) : logger_("[wrenfold." + std::move(logger) + "] ") {}

    // "INFO message" for each line of the logger, at `min_level` and above.
    std::vector<std::string> lines(LogLevel min_level = LogLevel::DEBUG) const {
        // A record counts only when one of these level tags stands directly before the logger
        // prefix, as in "... [INFO] [wrenfold.auth.user_storage] Session cleared successfully",
        // which becomes "INFO Session cleared successfully".
        static const std::pair<const char*, LogLevel> LEVELS[] = {{"DEBUG", LogLevel::DEBUG},
                                                                  {"INFO", LogLevel::INFO},
                                                                  {"WARNING", LogLevel::WARNING},
                                                                  {"ERROR", LogLevel::ERROR},
                                                                  {"CRITICAL", LogLevel::CRITICAL}};
        std::vector<std::string> out;
        // Each record is copied, so trimming its line end leaves the capture untouched, and each
        // record is treated as one line.
        for (std::string line : capture_.records()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            const auto at = line.find(logger_);
            if (at == std::string::npos) continue;
            for (const auto& [name, level] : LEVELS) {
                const std::string tag = std::string("[") + name + "] ";
                // The size check keeps `at - tag.size()` from wrapping below zero when the logger
                // prefix sits at the very start of the record.
                if (at >= tag.size() && line.compare(at - tag.size(), tag.size(), tag) == 0) {
                    // Filtering relies on the ordering of LogLevel, so the default DEBUG keeps all
                    // five levels.
                    if (level >= min_level)
                        out.push_back(std::string(name) + " " + line.substr(at + logger_.size()));
                }
            }
        }
        return out;
    }
    // A line end is appended after every line, so a search can pin a message's end: "Decryption
    // failed: \n" matches only when nothing follows the colon.
    std::string all() const {
        std::string text;
        for (const auto& l : lines()) text += l + "\n";
        return text;
    }
    // The search runs over `all()`, so it sees only this logger's lines in "LEVEL message" form
    // and never the time stamps or other loggers.
    bool contains(const std::string& part) const { return all().find(part) != std::string::npos; }
    // Clearing empties the shared capture itself, so `lines`, `all` and `contains` all forget what
    // came before.
    void clear() { capture_.clear(); }

private:
    std::string logger_;
    ::wrenfold::testing::LogCapture capture_;
};

// The WRENFOLD_TEST_SCRATCH environment variable, when set, replaces the system temporary folder
// as the root.
inline fs::path scratch_base() {
    const char* base = std::getenv("WRENFOLD_TEST_SCRATCH");
    return fs::path(base ? base : fs::temp_directory_path().string()) / "storage-tests";
}

// A fresh folder per test, below test-env's scratch folder (or the temporary folder).
inline fs::path scratch_dir() {
    // `current_test_info` has a test only while one runs, so this is meant to be called from a
    // test body or SetUp.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // A '/' in a suite or test name would otherwise create nested folders.
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const fs::path dir = scratch_base() / name;
    // Leftovers of an earlier run of the same test are deleted first, so each test starts with an
    // empty folder.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened reads as an empty string rather than raising an error.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent folder must already exist; the file's old content is replaced.
inline void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The two machine descriptions differ only in their fourth field.
inline platform::MachineDescription this_machine() {
    return {"Linux", "x86_64", "Test CPU @ 3.00GHz", "alice", ""};
}
inline platform::MachineDescription other_machine() {
    return {"Linux", "x86_64", "Test CPU @ 3.00GHz", "mallory", ""};
}

// The fallback key file lands inside the test's own folder. The fixed clock makes every timestamp
// reproducible; the sessions' expires_at of 1700003600 is this time plus 3600.
inline SecureStorageOptions options_for(
    const std::shared_ptr<platform::MemoryCredentialStore>& store, const fs::path& dir) {
    SecureStorageOptions o;
    o.credential_store = store;
    o.fallback_key_path = dir / ".keyfile.enc";
    o.describe_machine = this_machine;
    o.clock = [] { return std::int64_t{1700000000}; };
    return o;
}

// Runs `script` with python3; the script reads the JSON in sys.argv[1] and prints JSON.
inline Json run_python(const std::string& script, const Json& input) {
    // The python folder is shared by every test and never cleared; the counter keeps each call's
    // files apart within one run.
    const fs::path dir = scratch_base() / "python";
    fs::create_directories(dir);
    static int counter = 0;
    const std::string stem = std::to_string(++counter);
    const fs::path script_path = dir / (stem + ".py");
    const fs::path input_path = dir / (stem + ".json");
    // The prelude imports the modules and loads the input into `data` before the caller's script
    // runs, so the script can use both directly.
    write_file(script_path,
               "import sys, json, base64, hashlib\n"
               "from cryptography.fernet import Fernet, InvalidToken\n"
               "data = json.load(open(sys.argv[1]))\n" +
                   script);
    write_file(input_path, input.dump());
    // Quotes around both paths keep blanks inside them from splitting the arguments.
    const std::string command =
        "python3 '" + script_path.string() + "' '" + input_path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start python3");
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    // A non-zero exit status from `pclose` raises, carrying whatever the script had printed.
    if (status != 0) throw std::runtime_error("python3 failed: " + out);
    // The whole output must be a single JSON document.
    return Json::parse(out);
}

}  // namespace wrenfold::test
