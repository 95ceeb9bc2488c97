#pragma once

// Shared fixtures of the foundation tests: captured log lines and a HOME of the test's own.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/logger_service.h"

namespace wrenfold::testing {

// Captures the console handler's lines (sets the service up on construction, and again with the
// real stderr on destruction).
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::DEBUG, bool console = true) {
        set_console_sink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            raw_ += text;
        });
        WrenfoldLogger::setup(std::nullopt, level, console);
        clear();  // the set-up's own path lines
    }
    ~LogCapture() {
        set_console_sink({});
        WrenfoldLogger::setup();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines as written, without their line ends.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t end; (end = raw_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            result.push_back(raw_.substr(start, end - start));
        }
        return result;
    }
    // The lines without their time and delta: "[INFO] [wrenfold.config] Using ...".
    std::vector<std::string> messages() const {
        static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \(\+[^)]*\) )");
        std::vector<std::string> result;
        for (const std::string& line : lines()) {
            result.push_back(
                std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
        }
        return result;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        raw_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::string raw_;
};

// Points HOME, the XDG data folder and TMPDIR at fresh folders of this test and makes the run
// count as packaged, so the per-user directories are resolved below it.
class ScratchHome {
public:
    ScratchHome() {
        const char* scratch = std::getenv("WRENFOLD_TEST_SCRATCH");
        const std::filesystem::path base =
            scratch ? scratch : std::filesystem::temp_directory_path();
        std::string pattern = (base / "foundation-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        home_ = root_ / "home";
        tmp_ = root_ / "tmp";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(tmp_);
        save("HOME");
        save("XDG_DATA_HOME");
        save("TMPDIR");
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        setenv("TMPDIR", tmp_.c_str(), 1);
        override_packaged_run(true);
    }
    ~ScratchHome() {
        override_packaged_run(std::nullopt);
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& tmp() const { return tmp_; }
    std::filesystem::path data_dir() const { return home_ / ".local" / "share" / "Wrenfold"; }

private:
    void save(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::filesystem::path root_, home_, tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace wrenfold::testing
