#include "foundation/config_manager.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/logger_service.h"
#include "foundation/native.h"

namespace fs = std::filesystem;

namespace wrenfold {
namespace {

constexpr std::string_view HOTKEY_KEY = "hotkey.key";
constexpr std::string_view DEFAULT_HOTKEY = "F9";
constexpr std::string_view DEVICE_KEY = "device.selected_device_id";
constexpr std::string_view FIRST_RUN_KEY = "firstRun";
constexpr std::string_view LEGACY_DEVICE_FILE = ".device_config.json";
constexpr std::string_view LEGACY_DEVICE_MEMBER = "selected_device_id";

Logger& log() {
    static Logger& logger = get_logger("utils.config_manager");
    return logger;
}

// "a.b.c" -> a, b, c. No escapes: "a..b" has an empty middle segment.
std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        segments.emplace_back(key.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            return segments;
        }
        start = dot + 1;
    }
}

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "a number";
    }
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(
            os_error_text(std::error_code(errno, std::generic_category()), path));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error(
            os_error_text(std::error_code(errno, std::generic_category()), path));
    }
    return std::move(content).str();
}

// JSON truthiness: false, null, zero, "", [] and {} are not "done".
bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// A value as it reads in a log line: texts bare, numbers and the rest as JSON.
std::string display_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "None";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    return to_json_text(value, JsonLayout::SPACED);
}

}  // namespace

ConfigManager::ConfigManager(std::string_view config_filename)
    : config_file_(get_config_path(config_filename)) {
    load();
}

void ConfigManager::load() {
    try {
        if (!fs::exists(config_file_)) {
            config_ = Json::object();
            log().info("No config file found, starting with empty config");
            return;
        }
        config_ = parse_json_text(read_whole_file(config_file_));
        log().info("Loaded configuration from " + fs::absolute(config_file_).string());
    } catch (const std::exception& e) {
        log().error(std::string("Failed to load configuration: ") + e.what());
        config_ = Json::object();
    }
}

bool ConfigManager::save() {
    try {
        const fs::path folder = config_file_.parent_path();
        if (!folder.empty()) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) {
                throw std::runtime_error(os_error_text(ec, folder));
            }
        }
        write_file_atomically(config_file_, to_json_text(config_, JsonLayout::INDENTED_CRLF));
        log().debug("Saved configuration");
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to save configuration: ") + e.what());
        return false;
    }
}

Json ConfigManager::get(std::string_view key, const Json& default_value) const {
    const Json* current = &config_;
    for (const std::string& segment : split_key(key)) {
        if (!current->is_object()) {
            return default_value;
        }
        const auto found = current->find(segment);
        if (found == current->end()) {
            return default_value;
        }
        current = &*found;
    }
    return *current;
}

bool ConfigManager::set(std::string_view key, const Json& value) {
    const std::vector<std::string> segments = split_key(key);
    // A member on the path that is not an object refuses the key. Checked before anything is
    // added, so a refused key leaves the tree exactly as it was.
    const Json* probe = &config_;
    std::string walked;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!probe->is_object()) {
            const std::string where = walked.empty() ? "the settings root" : "'" + walked + "'";
            log().error("Failed to set config key '" + std::string(key) + "': " + where + " is " +
                        type_name(*probe) + ", not an object");
            return false;
        }
        if (i + 1 == segments.size()) {
            break;
        }
        const auto found = probe->find(segments[i]);
        if (found == probe->end()) {
            break;  // everything below is created fresh
        }
        probe = &*found;
        walked += (walked.empty() ? "" : ".") + segments[i];
    }

    // Keep the previous tree: a change that cannot be saved is taken back, so that memory, the
    // screen and the file agree and no later save writes it behind the user's back.
    Json previous = config_;
    Json* current = &config_;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (current->find(segments[i]) == current->end()) {
            (*current)[segments[i]] = Json::object();
        }
        current = &(*current)[segments[i]];
    }
    (*current)[segments.back()] = value;
    if (save()) {
        return true;
    }
    config_ = std::move(previous);
    return false;
}

std::string ConfigManager::get_hotkey() const {
    const Json hotkey = get(HOTKEY_KEY, std::string(DEFAULT_HOTKEY));
    // Callers expect a hotkey string. Anything else stored there (a hand-edited file) gets the
    // default, which is also what the hotkey listener falls back to, so button and listener agree.
    return hotkey.is_string() ? hotkey.get<std::string>() : std::string(DEFAULT_HOTKEY);
}

bool ConfigManager::set_hotkey(const std::string& hotkey) { return set(HOTKEY_KEY, hotkey); }

bool ConfigManager::migrate_device_config(std::optional<fs::path> old_config_path) {
    const fs::path legacy =
        old_config_path ? *old_config_path : get_program_root_dir() / LEGACY_DEVICE_FILE;
    try {
        std::error_code ec;
        if (!fs::exists(legacy, ec)) {
            if (ec) {
                throw std::runtime_error(os_error_text(ec, legacy));
            }
            return true;
        }
        const Json old_config = parse_json_text(read_whole_file(legacy));
        if (old_config.is_object()) {
            if (const auto found = old_config.find(LEGACY_DEVICE_MEMBER);
                found != old_config.end()) {
                // A selection that could not be saved is not in memory either (set takes it back),
                // so the legacy file must stay for the next start to import it.
                if (!set(DEVICE_KEY, *found)) {
                    throw std::runtime_error("the device selection could not be saved");
                }
                log().info("Migrated device selection: " + display_text(*found));
            }
        }
        // Content that is no object holds no device choice; it is set aside like the rest, so
        // that it is not read and reported again at every start.
        fs::path backup = legacy;
        backup.replace_extension(".json.backup");
        native::rename_no_replace(legacy, backup, ec);
        if (ec) {
            throw std::runtime_error(os_error_text(ec, legacy) + " -> '" + backup.string() + "'");
        }
        log().info("Migrated device config (backed up to " + backup.string() + ")");
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to migrate device configuration: ") + e.what());
        return false;
    }
}

bool ConfigManager::is_first_run(std::string_view version) {
    const Json first_run = get(FIRST_RUN_KEY, Json::object());
    if (!first_run.is_object()) {
        log().error("Failed to check first run status for " + std::string(version) + ": '" +
                    std::string(FIRST_RUN_KEY) + "' is " + type_name(first_run) +
                    ", not an object");
        return false;
    }
    const auto found = first_run.find(std::string(version));
    const bool result = found == first_run.end() || !is_truthy(*found);
    log().debug("First run check for " + std::string(version) + ": " + (result ? "True" : "False"));
    return result;
}

bool ConfigManager::mark_first_run_complete(std::string_view version) {
    Json first_run = get(FIRST_RUN_KEY, Json::object());
    if (!first_run.is_object()) {
        log().error("Failed to mark first run complete for " + std::string(version) + ": '" +
                    std::string(FIRST_RUN_KEY) + "' is " + type_name(first_run) +
                    ", not an object");
        return false;
    }
    first_run[std::string(version)] = true;
    const bool result = set(FIRST_RUN_KEY, first_run);
    if (result) {
        log().info("Marked first run complete for version: " + std::string(version));
    } else {
        log().error("Failed to mark first run complete for version: " + std::string(version));
    }
    return result;
}

}  // namespace wrenfold
