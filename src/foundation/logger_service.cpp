#include "foundation/logger_service.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/config.h"
#include "foundation/native.h"

namespace wrenfold {
namespace {

constexpr std::string_view ROOT_NAME = "wrenfold";
constexpr std::string_view LOG_FILE_NAME = "wrenfold_client.log";
constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 102400;

// Reports a failure of the logging machinery itself; it must never reach the code that logged.
void report_logging_error(std::string_view what) noexcept {
    std::fprintf(stderr, "--- Logging error ---\n%.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::fflush(stderr);
}

// ---- console sink and clock seams -------------------------------------------------------------

std::mutex& seams_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<const ConsoleSink>& console_sink_slot() {
    static std::shared_ptr<const ConsoleSink> sink;
    return sink;
}
std::shared_ptr<const ConsoleSink> current_console_sink() {
    std::lock_guard lock(seams_mutex());
    return console_sink_slot();
}
std::atomic<bool> custom_clock_set{false};
std::shared_ptr<const LogClock>& clock_slot() {
    static std::shared_ptr<const LogClock> clock;
    return clock;
}
std::optional<bool>& save_logs_override() {
    static std::optional<bool> value;
    return value;
}

std::chrono::system_clock::time_point now() {
    if (!custom_clock_set.load(std::memory_order_acquire)) {
        return std::chrono::system_clock::now();
    }
    std::shared_ptr<const LogClock> clock;
    {
        std::lock_guard lock(seams_mutex());
        clock = clock_slot();
    }
    return clock ? (*clock)() : std::chrono::system_clock::now();
}

// Writes to the sink bound at construction, or to the process's stderr when none was set.
void write_console(const std::shared_ptr<const ConsoleSink>& sink, std::string_view text) {
    if (sink) {
        (*sink)(text);
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() ||
        std::fflush(stderr) != 0) {
        throw std::runtime_error("could not write to the standard error stream");
    }
}

// ---- handlers -----------------------------------------------------------------------------------

// Formats and writes one record at a time under its own lock; flushes after every line.
class Handler {
public:
    virtual ~Handler() = default;
    void handle(const LogRecord& record) noexcept {
        std::lock_guard lock(mutex_);
        try {
            emit(record);
        } catch (const std::exception& e) {
            report_logging_error(e.what());
        } catch (...) {
            report_logging_error("unknown error while writing a log record");
        }
    }

protected:
    virtual void emit(const LogRecord& record) = 0;

private:
    std::mutex mutex_;
};

class ConsoleHandler final : public Handler {
public:
    explicit ConsoleHandler(std::shared_ptr<const ConsoleSink> sink) : sink_(std::move(sink)) {}

protected:
    void emit(const LogRecord& record) override {
        std::string line = formatter_.format(record);
        line += '\n';
        write_console(sink_, line);
    }

private:
    std::shared_ptr<const ConsoleSink> sink_;
    DeltaFormatter formatter_;
};

// "[LEVEL] [name] message" without a time: used for the logging service's own set-up warnings.
// It stays for the whole process, so it writes to whatever the console is at the time.
class PlainConsoleHandler final : public Handler {
protected:
    void emit(const LogRecord& record) override {
        std::string line;
        line.append("[").append(level_name(record.level)).append("] [");
        line.append(record.logger_name).append("] ").append(record.message).append("\n");
        write_console(current_console_sink(), line);
    }
};

// Appends UTF-8 lines ending in CR LF. Past the size cap it closes and reopens the file before the
// next line, keeping no backups, so the cap never shortens the file.
class FileHandler final : public Handler {
public:
    explicit FileHandler(std::filesystem::path path) : path_(std::move(path)) { open(); }

protected:
    void emit(const LogRecord& record) override {
        std::string line = formatter_.format(record);
        line += "\r\n";
        if (!file_.is_open()) {
            open();
        }
        if (size_ > 0 && size_ + line.size() >= LOG_FILE_MAX_BYTES) {
            file_.close();
            open();
        }
        file_.write(line.data(), static_cast<std::streamsize>(line.size()));
        file_.flush();
        if (!file_) {
            file_.close();
            throw std::runtime_error("could not write to " + path_.string());
        }
        size_ += line.size();
    }

private:
    void open() {
        file_.clear();
        file_.open(path_, std::ios::binary | std::ios::app);
        if (!file_.is_open()) {
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "could not open " + path_.string());
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(path_, ec);
        size_ = ec ? 0 : static_cast<std::uintmax_t>(size);
    }

    std::filesystem::path path_;
    std::ofstream file_;
    std::uintmax_t size_ = 0;
    DeltaFormatter formatter_;
};

using HandlerList = std::vector<std::shared_ptr<Handler>>;

}  // namespace

// ---- the logger tree ----------------------------------------------------------------------------

struct Logger::Node {
    explicit Node(std::string full_name) : name(std::move(full_name)) {}

    std::shared_ptr<const HandlerList> handlers() const {
        std::lock_guard lock(handlers_mutex);
        return handler_list;
    }
    void set_handlers(HandlerList list) {
        auto fresh = std::make_shared<const HandlerList>(std::move(list));
        std::lock_guard lock(handlers_mutex);
        handler_list = std::move(fresh);
    }

    const std::string name;
    Logger handle{this};
    std::atomic<Node*> parent{nullptr};
    std::atomic<int> level{0};  // 0: not set, the nearest ancestor's level applies
    std::atomic<bool> propagate{true};
    mutable std::mutex handlers_mutex;
    std::shared_ptr<const HandlerList> handler_list = std::make_shared<const HandlerList>();
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger::Node>, std::less<>> nodes;
};

// Never destroyed: loggers stay usable from threads that outlive static destruction.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

bool is_ancestor_name(std::string_view ancestor, std::string_view name) {
    return name.size() > ancestor.size() && name.starts_with(ancestor) &&
           name[ancestor.size()] == '.';
}

// The process-wide registry: one node per name. A node's parent is the nearest existing node
// whose name is a dotted prefix of its own; creating an intermediate node re-parents the nodes
// below it.
Logger::Node& node_for(std::string_view full_name) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto found = reg.nodes.find(full_name); found != reg.nodes.end()) {
        return *found->second;
    }
    auto node = std::make_unique<Logger::Node>(std::string(full_name));
    std::string_view prefix = full_name;
    for (auto dot = prefix.rfind('.'); dot != std::string_view::npos; dot = prefix.rfind('.')) {
        prefix = prefix.substr(0, dot);
        if (auto found = reg.nodes.find(prefix); found != reg.nodes.end()) {
            node->parent.store(found->second.get());
            break;
        }
    }
    for (auto& [name, other] : reg.nodes) {
        if (!is_ancestor_name(full_name, name)) {
            continue;
        }
        Logger::Node* current_parent = other->parent.load();
        if (current_parent == nullptr || current_parent->name.size() < full_name.size()) {
            other->parent.store(node.get());
        }
    }
    Logger::Node& result = *node;
    reg.nodes.emplace(std::string(full_name), std::move(node));
    return result;
}

}  // namespace

const std::string& Logger::name() const noexcept { return node_->name; }

void Logger::log(LogLevel level, std::string_view message) const {
    const int value = static_cast<int>(level);
    int effective = static_cast<int>(LogLevel::WARNING);  // the level above the tree
    for (const Node* node = node_; node != nullptr; node = node->parent.load()) {
        if (const int own = node->level.load(); own != 0) {
            effective = own;
            break;
        }
    }
    if (value < effective) {
        return;
    }
    const LogRecord record{now(), level, node_->name, message};
    bool handled = false;
    for (const Node* node = node_; node != nullptr; node = node->parent.load()) {
        const auto handlers = node->handlers();
        for (const auto& handler : *handlers) {
            handler->handle(record);
            handled = true;
        }
        if (!node->propagate.load()) {
            break;
        }
    }
    if (!handled && level >= LogLevel::WARNING) {
        try {
            std::string line(message);
            line += '\n';
            write_console(current_console_sink(), line);
        } catch (const std::exception& e) {
            report_logging_error(e.what());
        }
    }
}

const char* level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARNING:
            return "WARNING";
        case LogLevel::ERROR:
            return "ERROR";
        case LogLevel::CRITICAL:
            return "CRITICAL";
    }
    return "NOTSET";
}

// ---- formatting
// -----------------------------------------------------------------------------------

std::string format_log_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
    auto seconds_part = duration_cast<seconds>(since_epoch);
    auto millis = (since_epoch - seconds_part).count();
    if (millis < 0) {  // before 1970: floor rather than truncate
        millis += 1000;
        seconds_part -= seconds(1);
    }
    const std::tm tm = native::local_time(static_cast<std::time_t>(seconds_part.count()));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

namespace {

// Fixed-point text with `decimals` places, correctly rounded and independent of the C locale
// (Qt switches LC_NUMERIC to the user's locale).
std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string format_delta(double difference_ms) {
    if (difference_ms < 1000) {
        return "(+" + std::to_string(static_cast<long long>(std::trunc(difference_ms))) + "ms)";
    }
    const double seconds = difference_ms / 1000;
    if (seconds < 60) {
        return "(+" + fixed(seconds, 3) + "s)";
    }
    // Floor division and modulo as a float divmod does it, so that a value a hair below a whole
    // minute stays in the lower minute ("1m 60.0s") instead of rounding the quotient up.
    double rest = std::fmod(seconds, 60.0);
    double quotient = (seconds - rest) / 60.0;
    double minutes = std::floor(quotient);
    if (quotient - minutes > 0.5) {
        minutes += 1;
    }
    return "(+" + std::to_string(static_cast<long long>(minutes)) + "m " + fixed(rest, 1) + "s)";
}

std::string DeltaFormatter::format(const LogRecord& record) {
    using namespace std::chrono;
    const double current_time =
        static_cast<double>(duration_cast<nanoseconds>(record.created.time_since_epoch()).count()) /
        1e6;
    const double difference = _last_time ? current_time - *_last_time : 0.0;
    _last_time = current_time;
    std::string line;
    line.reserve(64 + record.logger_name.size() + record.message.size());
    line.append("[").append(format_log_time(record.created)).append("] ");
    line.append(format_delta(difference))
        .append(" [")
        .append(level_name(record.level))
        .append("] [");
    line.append(record.logger_name).append("] ").append(record.message);
    return line;
}

// ---- the service --------------------------------------------------------------------------------

namespace {

struct ServiceState {
    std::recursive_mutex mutex;
    std::map<std::string, Logger*, std::less<>> loggers;
    std::optional<std::filesystem::path> log_dir;
    LogLevel level = LogLevel::DEBUG;
    bool console = false;
};

ServiceState& service() {
    static ServiceState* state = new ServiceState;
    return *state;
}

thread_local bool in_setup = false;

// The warnings of a failed log-file set-up go to "wrenfold.logger_setup", which gets a plain
// stderr handler of its own the first time (and only then).
void warn_file_logging_disabled(const std::string& first_warning) {
    Logger::Node& setup_node = node_for("wrenfold.logger_setup");
    setup_node.level.store(static_cast<int>(LogLevel::WARNING));
    if (setup_node.handlers()->empty()) {
        setup_node.set_handlers({std::make_shared<PlainConsoleHandler>()});
    }
    setup_node.handle.warning(first_warning);
    setup_node.handle.warning("File logging disabled, using console logging only.");
}

void setup_locked(LogLevel level, bool console) {
    ServiceState& state = service();
    in_setup = true;
    struct Reset {
        ~Reset() { in_setup = false; }
    } reset;

    bool save_logs;
    {
        std::lock_guard lock(seams_mutex());
        save_logs = save_logs_override().value_or(SAVE_LOGS);
    }
    state.level = level;
    state.console = console;
    // The log directory is always the application data directory; resolving it may log, and those
    // lines still go to the handlers of the previous set-up. It fails only when not even a private
    // temporary directory can be had; logging goes on without the file then, since getting a
    // logger must never fail.
    std::optional<std::filesystem::path> log_dir;
    try {
        log_dir = get_logs_dir();
    } catch (const std::exception& e) {
        if (save_logs) {
            warn_file_logging_disabled(std::string("Could not create log directory: ") + e.what());
            save_logs = false;
        }
    }
    state.log_dir = log_dir.value_or(std::filesystem::path());
    const std::filesystem::path log_file = *state.log_dir / LOG_FILE_NAME;
    if (save_logs) {
        std::error_code ec;
        std::filesystem::create_directories(*state.log_dir, ec);
        if (ec) {
            warn_file_logging_disabled("Could not create log directory " + state.log_dir->string() +
                                       ": " + os_error_text(ec, *state.log_dir));
            save_logs = false;
        }
    }

    Logger::Node& root = node_for(ROOT_NAME);
    root.set_handlers({});
    root.level.store(static_cast<int>(level));
    HandlerList handlers;
    if (save_logs) {
        try {
            handlers.push_back(std::make_shared<FileHandler>(log_file));
            root.set_handlers(handlers);
        } catch (const std::system_error& e) {
            warn_file_logging_disabled("Could not open log file " + log_file.string() + ": " +
                                       os_error_text(e.code(), log_file));
        }
    }
    if (console) {
        handlers.push_back(std::make_shared<ConsoleHandler>(current_console_sink()));
        root.set_handlers(handlers);
    }
    root.propagate.store(false);
    state.loggers.clear();
}

}  // namespace

void WrenfoldLogger::setup(std::optional<std::filesystem::path> /*log_dir*/, LogLevel level,
                           bool console) {
    // The log directory is always get_logs_dir(); the argument is accepted and ignored.
    std::lock_guard lock(service().mutex);
    setup_locked(level, console);
}

Logger& WrenfoldLogger::get_logger(std::string_view name) {
    ServiceState& state = service();
    std::lock_guard lock(state.mutex);
    if (!state.log_dir && !in_setup) {
        setup_locked(LogLevel::DEBUG, true);
    }
    if (auto found = state.loggers.find(name); found != state.loggers.end()) {
        return *found->second;
    }
    Logger& logger = node_for(std::string(ROOT_NAME) + "." + std::string(name)).handle;
    state.loggers.emplace(std::string(name), &logger);
    return logger;
}

Logger& get_logger(std::string_view name) {
    return WrenfoldLogger::get_logger(name.empty() ? "general" : name);
}

Logger& get_logger_by_full_name(std::string_view full_name) { return node_for(full_name).handle; }

void set_console_sink(ConsoleSink sink) {
    std::lock_guard lock(seams_mutex());
    console_sink_slot() = sink ? std::make_shared<const ConsoleSink>(std::move(sink)) : nullptr;
}

void set_log_clock(LogClock clock) {
    std::lock_guard lock(seams_mutex());
    clock_slot() = clock ? std::make_shared<const LogClock>(std::move(clock)) : nullptr;
    custom_clock_set.store(static_cast<bool>(clock_slot()), std::memory_order_release);
}

void override_save_logs(std::optional<bool> save_logs) {
    std::lock_guard lock(seams_mutex());
    save_logs_override() = save_logs;
}

}  // namespace wrenfold
