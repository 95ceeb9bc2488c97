/*
 * Fills a MachineDescription for Windows with a fixed platform name, the native CPU architecture,
 * the PROCESSOR_IDENTIFIER environment value and the current user name, each converted from UTF-16
 * to UTF-8. Only a failed user name lookup is reported, as text in the error field. An absent or
 * overlong processor identifier just leaves that field unset.
 */
#include <windows.h>

#include <string>

#include "platform/machine_info.h"

namespace wrenfold::platform {
namespace {

std::string narrow(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string machine_type() {
    SYSTEM_INFO info{};
    // GetNativeSystemInfo reports the real architecture even for a 32-bit process running under
    // WOW64, where GetSystemInfo would report x86.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        case PROCESSOR_ARCHITECTURE_ARM:
            return "ARM";
        default:
            return "unknown";
    }
}

}  // namespace

MachineDescription describe_machine() {
    MachineDescription d;
    d.platform = "Windows";
    d.machine = machine_type();
    wchar_t processor[256];
    // When the value fits, n is its length without the terminator. When it does not fit, n is the
    // size needed including the terminator, which is at least 256, so the n < 256 test rejects it.
    // n is 0 when the variable is absent.
    const DWORD n = GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", processor, 256);
    if (n > 0 && n < 256) d.processor = narrow(processor, static_cast<int>(n));
    wchar_t user[257];
    DWORD size = 257;
    if (GetUserNameW(user, &size) && size > 0) {
        d.username = narrow(user, static_cast<int>(size - 1));  // size counts the terminator
    } else {
        d.error = "GetUserNameW failed (" + std::to_string(GetLastError()) + ")";
    }
    return d;
}

}  // namespace wrenfold::platform
