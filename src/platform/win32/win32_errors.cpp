/*
 * Turns a Win32 error code into the system's message text in UTF-8. FormatMessageW allocates the
 * buffer, the text is converted in two passes, the buffer is freed with LocalFree, and trailing
 * newline, carriage return and space characters are trimmed. A code the system has no message for
 * yields an empty string.
 */
#include "platform/win32/win32_errors.h"

namespace wrenfold::platform {

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr,
                                             0, nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size,
                                nullptr, nullptr);
        }
    }
    // LocalFree is required because FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate the
    // buffer.
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace wrenfold::platform
