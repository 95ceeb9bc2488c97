/*
 * Routes the client's log output into memory while the object lives: the constructor installs a
 * console sink that appends each line under a mutex and sets the logger up again, and the
 * destructor removes the sink and sets it up once more. Queries copy or scan the lines under the
 * same lock.
 */
#pragma once

// Collects the client's log lines in memory for the life of the object.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger_service.h"

namespace wrenfold::testing {

class LogCapture {
public:
    LogCapture() {
        set_console_sink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
        WrenfoldLogger::setup();
    }
    ~LogCapture() {
        set_console_sink({});
        WrenfoldLogger::setup();
    }
    // Copying is deleted because the installed sink captures this; a copy would leave the sink
    // filling the original.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `text`.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        // A line holding the text twice still counts once.
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace wrenfold::testing
