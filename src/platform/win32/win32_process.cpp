#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/win32/win32_errors.h"

namespace wrenfold::platform {

bool send_missing_standard_output_to_null() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE) return false;
    // A GUI-subsystem process has no console: the C runtime's stdout and stderr are not backed
    // by any file and every write to them fails. Reopen both on the null device.
    std::FILE* stream = nullptr;
    ::freopen_s(&stream, "NUL", "w", stdout);
    ::freopen_s(&stream, "NUL", "w", stderr);
    return true;
}

std::optional<std::string> set_app_user_model_id(std::string_view app_id) {
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    // shell32 keeps the id for the process, so the module stays loaded for the process's life
    // (Qt links it anyway); it is never freed here.
    HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
    if (shell == nullptr) shell = ::LoadLibraryW(L"shell32.dll");
    if (shell == nullptr) return std::nullopt;
    // Windows 7 and later only; an older system simply has no such id.
    const auto set_id = reinterpret_cast<SetAppId>(reinterpret_cast<void*>(
        ::GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
    if (set_id == nullptr) return std::nullopt;

    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, app_id.data(),
                                             static_cast<int>(app_id.size()), nullptr, 0);
    if (length <= 0) return std::string("The application id is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, app_id.data(),
                          static_cast<int>(app_id.size()), wide.data(), length);
    const HRESULT result = set_id(wide.c_str());
    if (FAILED(result)) {
        return "SetCurrentProcessExplicitAppUserModelID failed: " +
               system_message(static_cast<DWORD>(result));
    }
    return std::nullopt;
}

}  // namespace wrenfold::platform
