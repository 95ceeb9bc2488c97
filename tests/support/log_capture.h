#pragma once

// Captures what the client's console log handler writes, in memory, for the life of the object:
// sets the logging service up on construction (writing to the capture) and again with the real
// stderr on destruction. Shared by the test folders.

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger_service.h"

namespace wrenfold::testing {

class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::DEBUG, bool console = true) {
        set_console_sink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(text);
        });
        WrenfoldLogger::setup(std::nullopt, level, console);
        clear();  // the set-up's own lines
    }
    ~LogCapture() {
        set_console_sink({});
        WrenfoldLogger::setup();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each write of the handler as it came (one record, with its line end).
    std::vector<std::string> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Whole lines as written, without their line ends.
    std::vector<std::string> lines() const {
        std::string raw;
        for (const std::string& record : records()) raw += record;
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1) {
            result.push_back(raw.substr(start, end - start));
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
    // Records that contain `text`.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            records_.begin(), records_.end(),
            [&](const std::string& record) { return record.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

}  // namespace wrenfold::testing
