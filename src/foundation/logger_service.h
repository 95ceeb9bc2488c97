#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// A named logger of the "wrenfold" tree. Obtained from get_logger(), never constructed by
// callers; lives for the whole process. Safe to use from any thread.
class Logger {
public:
    const std::string& name() const noexcept;
    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::DEBUG, message); }
    void info(std::string_view message) const { log(LogLevel::INFO, message); }
    void warning(std::string_view message) const { log(LogLevel::WARNING, message); }
    void error(std::string_view message) const { log(LogLevel::ERROR, message); }
    void critical(std::string_view message) const { log(LogLevel::CRITICAL, message); }

    struct Node;  // registry entry; defined in logger_service.cpp
    explicit Logger(Node* node) noexcept : node_(node) {}

private:
    Node* node_;
};

class WrenfoldLogger {
public:
    // (Re)configures the root logger "wrenfold"; every call replaces its handlers.
    static void setup(std::optional<std::filesystem::path> log_dir = std::nullopt,
                      LogLevel level = LogLevel::DEBUG, bool console = true);
    // The logger "wrenfold." + name.
    static Logger& get_logger(std::string_view name);
};

// The logger "wrenfold." + name ("general" when name is empty). Sets the service up with its
// defaults on first use. Take it once per module, in a function-local static:
//   const Logger& log() { static Logger& l = get_logger("utils.hotkey_listener"); return l; }
Logger& get_logger(std::string_view name = {});

// A logger by its full dotted name, for the few modules that use a fixed one ("wrenfold.config").
// Unlike get_logger it never sets the service up.
Logger& get_logger_by_full_name(std::string_view full_name);

const char* level_name(LogLevel level) noexcept;

// One logging call, as the handlers see it.
struct LogRecord {
    std::chrono::system_clock::time_point created;
    LogLevel level = LogLevel::INFO;
    std::string_view logger_name;
    std::string_view message;
};

// "YYYY-MM-DD HH:MM:SS,mmm" in local time, milliseconds cut rather than rounded.
std::string format_log_time(std::chrono::system_clock::time_point time);

// The "(+...)" text for a difference in milliseconds: "(+12ms)", "(+1.250s)", "(+2m 5.0s)".
std::string format_delta(double difference_ms);

// Formats records into "[asctime] (+delta) [LEVEL] [name] message". Keeps the time of the
// previous record it formatted, so every handler owns one and keeps its own chain of deltas.
// Not thread-safe by itself: its handler calls it under the handler's lock.
class DeltaFormatter {
public:
    std::string format(const LogRecord& record);

private:
    std::optional<double> _last_time;  // milliseconds since the epoch
};

// Test seams. The console sink receives whole lines (line end included) instead of stderr; a
// console handler binds to the sink in place when setup() runs, as a stream handler binds to
// stderr. The clock stamps new records. Pass an empty function to restore the default.
using ConsoleSink = std::function<void(std::string_view text)>;
void set_console_sink(ConsoleSink sink);
using LogClock = std::function<std::chrono::system_clock::time_point()>;
void set_log_clock(LogClock clock);
// Forces the log-file switch for the following setup() calls (std::nullopt: the build's SAVE_LOGS).
void override_save_logs(std::optional<bool> save_logs);

}  // namespace wrenfold
