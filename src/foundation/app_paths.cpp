/*
 * Decides where the program keeps its data. A development run uses the source tree; otherwise a
 * per-user directory is created on demand, with weaker fallbacks when creation fails.
 * is_packaged_run chooses between the two and can be forced through override_packaged_run. The
 * config and logs locations derive from get_app_data_dir, which recomputes, and may log, at every
 * call.
 */
#include "foundation/app_paths.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>

#include "build_config.h"
#include "foundation/config.h"
#include "foundation/logger_service.h"
#include "foundation/native.h"

namespace fs = std::filesystem;

namespace wrenfold {
namespace {

constexpr std::string_view APP_DIR_NAME = "Wrenfold";
constexpr std::string_view HOME_FALLBACK_NAME = ".wrenfold";
constexpr std::string_view CONFIG_DIR_NAME = "config";

Logger& paths_log() {
    static Logger& logger = get_logger_by_full_name("wrenfold.app_paths");
    return logger;
}

// -1: no override, 0: not packaged, 1: packaged.
std::atomic<int> packaged_override{-1};

// Creates `dir` with its missing parents; an existing directory is fine.
bool create_dir(const fs::path& dir, std::error_code& ec) {
    fs::create_directories(dir, ec);
    // When the call reports no error but the path is still not a directory, the result is turned
    // into not_a_directory.
    if (!ec && !fs::is_directory(dir)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    return !ec;
}

}  // namespace

bool is_packaged_run() {
    // A forced answer beats every detection below. After that, the checks run in order and the
    // first match wins.
    if (const int forced = packaged_override.load(); forced >= 0) {
        return forced == 1;
    }
    // A native build has no packager's frozen-executable flag; the bundle marker is config's test.
    if (is_packaged_build()) {
        return true;
    }
    // The compiled-build marker: every distributed build is configured with WRENFOLD_PACKAGED=ON.
    if (build::PACKAGED) {
        return true;
    }
    // A one-file bundle runs from an unpacked folder whose path names it.
    std::string exe = native::executable_path().string();
    // Lower-casing makes the "onefile" match ignore ASCII case, e.g. "/tmp/OneFile_1/app".
    std::transform(exe.begin(), exe.end(), exe.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return exe.find("onefile") != std::string::npos;
}

void override_packaged_run(std::optional<bool> packaged) {
    packaged_override.store(packaged ? (*packaged ? 1 : 0) : -1);
}

fs::path get_program_root_dir() {
    if (is_packaged_run()) {
        const fs::path exe = native::executable_path();
        return exe.empty() ? fs::current_path() : exe.parent_path();
    }
    return fs::path(build::SOURCE_ROOT);
}

fs::path get_app_data_dir() {
    if (!is_packaged_run()) {
        const fs::path source_dir(build::SOURCE_ROOT);
        paths_log().debug("Running from source, using: " + source_dir.string());
        return source_dir;
    }
    const fs::path home = native::home_dir();
    std::error_code ec;
    const fs::path app_data = native::persistent_app_dir(home, APP_DIR_NAME);
    // The order is the persistent directory under home, then home/.wrenfold, then a temp directory
    // whose creation is not checked here. An empty home skips both home-based tries.
    if (!home.empty() && create_dir(app_data, ec)) {
        paths_log().info("Using persistent app directory: " + app_data.string());
        return app_data;
    }
    // An empty home produces no error code of its own, so one is supplied for the warning.
    if (home.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    paths_log().warning("Could not create AppData directory: " + os_error_text(ec, app_data));

    const fs::path home_fallback = home / HOME_FALLBACK_NAME;
    if (!home.empty() && create_dir(home_fallback, ec)) {
        paths_log().warning("Using home directory fallback: " + home_fallback.string());
        return home_fallback;
    }
    const fs::path fallback = native::temp_fallback_dir(APP_DIR_NAME);
    paths_log().critical("WARNING: Using non-persistent temp directory: " + fallback.string());
    return fallback;
}

fs::path get_config_dir() {
    const fs::path config_dir = get_app_data_dir() / CONFIG_DIR_NAME;
    std::error_code ec;
    if (create_dir(config_dir, ec)) {
        paths_log().debug("Config directory: " + config_dir.string());
        return config_dir;
    }
    paths_log().warning("Could not create config directory: " + os_error_text(ec, config_dir));
    // Falls back to the app data directory itself, which runs its resolution and logging again.
    return get_app_data_dir();
}

fs::path get_config_path(std::string_view filename) { return get_config_dir() / filename; }

fs::path get_logs_dir() { return get_app_data_dir(); }

}  // namespace wrenfold
