// The few operating-system services the foundation needs, implemented once per platform
// (native_posix.cpp, native_win32.cpp; CMake picks one).
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wrenfold::native {

// The user's home (profile) directory; empty when it cannot be determined.
std::filesystem::path home_dir();

// The first-choice per-user application data directory for `app_name`, below `home`.
std::filesystem::path persistent_app_dir(const std::filesystem::path& home,
                                         std::string_view app_name);

// The last-resort, non-persistent directory in the system temporary directory. Where the
// temporary directory is shared between users this is a private directory of this user in it,
// created if needed; throws std::runtime_error when no such directory can be had safely.
std::filesystem::path temp_fallback_dir(std::string_view app_name);

// Full path of the running executable; empty when unknown.
std::filesystem::path executable_path();

// Renames `from` to `to` unless `to` exists already (in which case it fails, as on Windows).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec);

// Broken-down local time, thread-safe.
std::tm local_time(std::time_t time);

}  // namespace wrenfold::native

namespace wrenfold {

// "[Errno 20] Not a directory: '/home/user/.wrenfold'": the OS error text with the path concerned.
inline std::string os_error_text(const std::error_code& ec, const std::filesystem::path& path) {
    return "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path.string() +
           "'";
}

}  // namespace wrenfold
