// Windows implementation of the foundation's operating-system services.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "foundation/json_text.h"
#include "foundation/native.h"

namespace fs = std::filesystem;

namespace wrenfold {

namespace native {

// The user's profile directory, as %USERPROFILE% names it.
fs::path home_dir() {
    // USERPROFILE wins when set and non-empty; otherwise the path falls back to HOMEDRIVE plus
    // HOMEPATH.
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE");
        profile != nullptr && *profile != L'\0') {
        return fs::path(profile);
    }
    // Both variables must be set. They are joined as plain text with no separator added, so "C:"
    // and "\Users\name" become "C:\Users\name".
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* path = _wgetenv(L"HOMEPATH");
    if (drive != nullptr && path != nullptr) {
        return fs::path(std::wstring(drive) + path);
    }
    // With none of the variables usable, the empty path tells callers the home directory is
    // unknown, as the header promises.
    return {};
}

// home\AppData\Local\<app>: put together from the profile directory rather than asked of the
// known-folder API, so a relocated local application data folder is not followed.
fs::path persistent_app_dir(const fs::path& home, std::string_view app_name) {
    return home / "AppData" / "Local" / app_name;
}

// The Windows temporary directory is already per user (%LOCALAPPDATA%\Temp), so it is used as
// it stands.
fs::path temp_fallback_dir(std::string_view /*app_name*/) {
    // There is no fixed fallback such as "/tmp" here. Failing to find the temporary directory
    // throws, which is the error the header documents for this function.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        throw std::runtime_error("the temporary directory cannot be determined: " + ec.message());
    }
    return temp;
}

fs::path executable_path() {
    // The buffer starts at MAX_PATH wide characters and is doubled until the whole path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // GetModuleFileNameW returns the full buffer size when it had to truncate. So only a
        // length below the size proves the path is complete. For a 300-character path the buffer
        // grows from 260 to 520, and the second call returns 300.
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

void rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    // MoveFileExW is called without MOVEFILE_REPLACE_EXISTING, so it fails when `to` exists, which
    // gives the no-replace behaviour. MOVEFILE_WRITE_THROUGH makes it return only once the move
    // has reached the disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        // The Windows error code goes into the system category, so ec.message() yields the Windows
        // error text.
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    }
}

std::tm local_time(std::time_t time) {
    std::tm result{};
    // localtime_s takes the result first and the input second, the reverse of POSIX localtime_r.
    localtime_s(&result, &time);
    return result;
}

}  // namespace native

namespace {

struct HandleCloser {
    // This deleter lets std::unique_ptr<void> own a HANDLE, which is a void pointer.
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};

// The DWORD error goes into the system category, so os_error_text prints its number and the
// Windows message together with the path.
[[noreturn]] void throw_last_error(const std::string& what, DWORD error, const fs::path& path) {
    throw std::runtime_error(
        what + ": " +
        os_error_text(std::error_code(static_cast<int>(error), std::system_category()), path));
}

}  // namespace

// POSIX permission bits have no meaning here: the new file inherits the folder's ACL, which below
// the user's profile is private to the user.
void write_file_atomically(const fs::path& path, std::string_view content,
                           std::optional<unsigned> /*mode*/) {
    // A bare file name puts the temporary file in the current directory. This keeps the temporary
    // file beside the target, so the final move stays within one folder.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device random;
    fs::path temp_path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Up to 100 random names are tried. CREATE_NEW fails with ERROR_FILE_EXISTS on a taken name,
    // and only that case retries; any other failure throws at once.
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[16];
        std::swprintf(suffix, 16, L".%08x.tmp", static_cast<unsigned>(random()));
        temp_path = folder / (L"." + path.filename().wstring() + suffix);
        // Share mode 0 keeps anyone else from opening the temporary file while it is being
        // written.
        handle = CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            throw_last_error("Could not create a temporary file", GetLastError(), temp_path);
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // This is reached only when all 100 names collided.
        throw_last_error("Could not create a temporary file", ERROR_FILE_EXISTS, temp_path);
    }
    std::unique_ptr<void, HandleCloser> owner(handle);
    auto fail = [&](const std::string& what, DWORD error) {
        // The handle is closed before the delete, because a file opened without sharing cannot be
        // deleted while the handle is open.
        owner.reset();
        DeleteFileW(temp_path.c_str());
        throw_last_error(what, error, path);
    };
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // WriteFile takes a DWORD count, so content is written in chunks of at most 2^30 bytes. A
        // 3 GiB string therefore takes at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr)) {
            fail("Could not write", GetLastError());
        }
        // A short write only advances the pointer, and the loop sends the rest.
        data += written;
        left -= written;
    }
    // The flush puts the content on disk before the move makes it visible under the real name. A
    // crash then leaves either the old file or the complete new one.
    if (!FlushFileBuffers(handle)) {
        fail("Could not write", GetLastError());
    }
    // The handle is closed before the move, since the file was opened without sharing.
    owner.reset();
    if (!MoveFileExW(temp_path.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temp_path.c_str());
        throw_last_error("Could not replace the file", error, path);
    }
}

}  // namespace wrenfold
