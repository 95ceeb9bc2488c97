/*
 * Declares ConfigManager, which keeps the settings tree in memory, loads it from config_file_ at
 * construction, and writes it back through save() on each successful set().
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.h"

namespace wrenfold {

// The JSON settings file "wrenfold_config.json" with dotted keys ("hotkey.key").
class ConfigManager {
public:
    explicit ConfigManager(std::string_view config_filename = "wrenfold_config.json");

    void load();
    bool save();
    // Walks the dotted segments through nested objects and returns default_value when a segment is
    // missing or a parent is not an object.
    Json get(std::string_view key, const Json& default_value = nullptr) const;
    bool set(std::string_view key, const Json& value);

    std::string get_hotkey() const;
    bool set_hotkey(const std::string& hotkey);

    bool migrate_device_config(std::optional<std::filesystem::path> old_config_path = std::nullopt);
    bool is_first_run(std::string_view version);
    bool mark_first_run_complete(std::string_view version);

    const std::filesystem::path& config_file() const noexcept { return config_file_; }

private:
    std::filesystem::path config_file_;
    // load() resets this to an empty object whenever the file is missing or unreadable.
    Json config_ = Json::object();
};

}  // namespace wrenfold
