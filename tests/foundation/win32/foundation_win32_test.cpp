// The foundation on Windows (under Wine): where the data directory lands below a profile, the
// settings file replaced whole, and log lines that name a profile with non-ASCII characters.
// clang-format off
// The foundation's headers before windows.h, whose ERROR macro would break LogLevel::ERROR.
#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "foundation/logger_service.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "win32_test.h"

namespace fs = std::filesystem;
using namespace wrenfold;

namespace {

// UTF-8 by the system's own conversion, independent of the library's path conversions.
std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// A profile folder named "Zoë 日本" and a temporary folder of this test, set as USERPROFILE and
// TMP/TEMP; the run counts as packaged; log lines are captured. Undone at the end.
class Scratch {
public:
    Scratch() {
        base_ = fs::temp_directory_path() /
                (L"wrenfold-foundation-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(base_);
        profile_ = base_ / L"Zo\u00eb \u65e5\u672c";
        temp_ = base_ / L"tmp";
        fs::create_directories(profile_);
        fs::create_directories(temp_);
        set_variable(L"USERPROFILE", profile_);
        set_variable(L"TMP", temp_);
        set_variable(L"TEMP", temp_);
        override_packaged_run(true);
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
        WrenfoldLogger::setup();
        clear();
    }
    ~Scratch() {
        set_console_sink({});
        override_save_logs(std::nullopt);
        WrenfoldLogger::setup();  // closes a log file below the profile
        override_packaged_run(std::nullopt);
        for (const auto& [name, value] : saved_) _wputenv_s(name.c_str(), value.c_str());
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    const fs::path& profile() const { return profile_; }
    const fs::path& temp() const { return temp_; }
    fs::path app_data() const { return profile_ / "AppData" / "Local" / "Wrenfold"; }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // True when a captured line ends in "[LEVEL] [logger] " + text.
    bool logged(const std::string& level_and_logger, const std::string& text) {
        const std::string tail = level_and_logger + " " + text + "\n";
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }
    bool logged_prefix(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    // An empty value removes the variable again.
    void set_variable(const wchar_t* name, const fs::path& value) {
        const wchar_t* old = _wgetenv(name);
        saved_.emplace_back(name, old ? old : L"");
        _wputenv_s(name, value.c_str());
    }

    std::vector<std::pair<std::wstring, std::wstring>> saved_;
    fs::path base_, profile_, temp_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::string PATHS = "[wrenfold.app_paths]";

}  // namespace

WIN32_TEST(DataDirectoryIsAppDataThenTheProfileThenTemp) {
    Scratch scratch;
    const fs::path app_data = scratch.app_data();
    CHECK(get_app_data_dir() == app_data);
    CHECK(fs::is_directory(app_data));
    CHECK(scratch.logged("[INFO] " + PATHS,
                         "Using persistent app directory: " + utf8(app_data.wstring())));
    CHECK(get_config_dir() == app_data / "config");
    CHECK(fs::is_directory(app_data / "config"));
    CHECK(get_logs_dir() == app_data);

    // AppData cannot be made (a file holds its name): the profile's .wrenfold.
    fs::remove_all(scratch.profile() / "AppData");
    write_file(scratch.profile() / "AppData", "");
    scratch.clear();
    const fs::path home_fallback = scratch.profile() / ".wrenfold";
    CHECK(get_app_data_dir() == home_fallback);
    CHECK(fs::is_directory(home_fallback));
    CHECK(scratch.logged_prefix("[WARNING] " + PATHS + " Could not create AppData directory: "));
    CHECK(scratch.logged("[WARNING] " + PATHS,
                         "Using home directory fallback: " + utf8(home_fallback.wstring())));

    // Neither: the temporary directory as Windows reports it, nothing made there but "config".
    fs::remove_all(home_fallback);
    write_file(home_fallback, "");
    scratch.clear();
    const fs::path temp = fs::temp_directory_path();
    CHECK(temp == scratch.temp() / L"");  // GetTempPathW ends in a backslash
    CHECK(get_app_data_dir() == temp);
    CHECK(scratch.logged("[CRITICAL] " + PATHS,
                         "WARNING: Using non-persistent temp directory: " + utf8(temp.wstring())));
    CHECK(names_in(scratch.temp()).empty());
    CHECK(get_config_path("wrenfold_config.json") == temp / "config" / "wrenfold_config.json");
    CHECK(fs::is_directory(scratch.temp() / "config"));
}

WIN32_TEST(SettingsSaveReplacesTheFileWhole) {
    Scratch scratch;
    const fs::path config_dir = scratch.app_data() / "config";
    const fs::path file = config_dir / "wrenfold_config.json";
    fs::create_directories(config_dir);
    write_file(file, "{\"hotkey\": {\"key\": \"F9\"}, \"device\": {\"selected_device_id\": 4}}");

    ConfigManager config;
    CHECK(config.get_hotkey() == "F9");
    CHECK(config.set_hotkey("Ctrl+R"));
    const std::string saved =
        "{\r\n  \"hotkey\": {\r\n    \"key\": \"Ctrl+R\"\r\n  },\r\n  \"device\": {\r\n"
        "    \"selected_device_id\": 4\r\n  }\r\n}";
    CHECK_EQ(read_file(file), saved);
    CHECK(names_in(config_dir) == std::vector<std::wstring>{L"wrenfold_config.json"});

    // Another program reads the file without letting it be replaced (no FILE_SHARE_DELETE):
    // the save fails whole, the old file stays as it was and no temporary file is left.
    HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(reader != INVALID_HANDLE_VALUE);
    scratch.clear();
    CHECK(!config.set_hotkey("Alt+F4"));
    CloseHandle(reader);
    CHECK(
        scratch.logged_prefix("[ERROR] [wrenfold.utils.config_manager] Failed to save "
                              "configuration: "));
    CHECK_EQ(read_file(file), saved);
    CHECK(names_in(config_dir) == std::vector<std::wstring>{L"wrenfold_config.json"});
    CHECK(config.get_hotkey() == "Ctrl+R");
    CHECK(config.set_hotkey("Alt+F4"));
    CHECK(ConfigManager().get_hotkey() == "Alt+F4");
}

WIN32_TEST(LegacyDeviceFileIsRenamedButNeverOverAnother) {
    Scratch scratch;
    const fs::path program = scratch.profile() / L"Programme \u00e9";
    fs::create_directories(program);
    const fs::path legacy = program / ".device_config.json";
    const fs::path backup = program / ".device_config.json.backup";
    write_file(legacy, "{\"selected_device_id\": 3}");
    ConfigManager config;
    CHECK(config.migrate_device_config(legacy));
    CHECK(config.get("device.selected_device_id") == 3);
    CHECK(!fs::exists(legacy));
    CHECK_EQ(read_file(backup), "{\"selected_device_id\": 3}");
    CHECK(scratch.logged("[INFO] [wrenfold.utils.config_manager]",
                         "Migrated device config (backed up to " + utf8(backup.wstring()) + ")"));

    // The backup name is taken: the rename fails and replaces nothing.
    write_file(legacy, "{\"selected_device_id\": 5}");
    CHECK(!config.migrate_device_config(legacy));
    CHECK(fs::exists(legacy));
    CHECK_EQ(read_file(backup), "{\"selected_device_id\": 3}");
}

WIN32_TEST(NonAsciiProfileReachesStderrAndTheLogFileAsUtf8) {
    Scratch scratch;
    const std::string line = "[INFO] " + PATHS + " Using persistent app directory: " +
                             utf8(scratch.app_data().wstring());

    // The real standard error stream, redirected into a file for the length of one line.
    const fs::path captured = scratch.temp() / "stderr.txt";
    std::fflush(stderr);
    const int saved_stderr = _dup(_fileno(stderr));
    const int file =
        _wopen(captured.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    CHECK(saved_stderr >= 0 && file >= 0);
    _dup2(file, _fileno(stderr));
    set_console_sink({});
    WrenfoldLogger::setup();
    get_app_data_dir();
    std::fflush(stderr);
    _dup2(saved_stderr, _fileno(stderr));
    _close(file);
    _close(saved_stderr);
    CHECK(read_file(captured).find(line) != std::string::npos);

    // The log file, in the data directory below that profile.
    override_save_logs(true);
    WrenfoldLogger::setup();
    get_app_data_dir();
    const std::string log_file = read_file(scratch.app_data() / "wrenfold_client.log");
    CHECK(log_file.find(line + "\r\n") != std::string::npos);
}
