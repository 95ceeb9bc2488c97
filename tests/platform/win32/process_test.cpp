// The process set-up steps of the Windows client: the shell identity and the streams of a
// process started without a console.
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "win32_test.h"

using wrenfold::platform::send_missing_standard_output_to_null;
using wrenfold::platform::set_app_user_model_id;

WIN32_TEST(app_user_model_id_becomes_the_process_id) {
    CHECK(!set_app_user_model_id("Wrenfold.Client").has_value());

    using GetAppId = HRESULT(WINAPI*)(PWSTR*);
    const HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
    CHECK(shell != nullptr);
    if (shell == nullptr) return;
    const auto get_id = reinterpret_cast<GetAppId>(reinterpret_cast<void*>(
        ::GetProcAddress(shell, "GetCurrentProcessExplicitAppUserModelID")));
    CHECK(get_id != nullptr);
    if (get_id == nullptr) return;
    PWSTR id = nullptr;
    const HRESULT read = get_id(&id);
    if (read == E_NOTIMPL) {
        // Wine accepts the id but cannot give it back; Windows can.
        std::printf("  (the system cannot read the id back)\n");
        return;
    }
    CHECK(SUCCEEDED(read));
    CHECK(id != nullptr && std::wcscmp(id, L"Wrenfold.Client") == 0);
    ::CoTaskMemFree(id);
}

WIN32_TEST(standard_output_present_is_left_alone) {
    CHECK(!send_missing_standard_output_to_null());
}

WIN32_TEST(missing_standard_output_sends_both_streams_to_nul) {
    // Pretend to be a GUI-subsystem process, then put the harness's own streams back.
    std::fflush(stdout);
    std::fflush(stderr);
    const HANDLE saved_handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const int saved_out = ::_dup(1);
    const int saved_err = ::_dup(2);
    ::SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);

    const bool redirected = send_missing_standard_output_to_null();
    const bool out_written = std::fprintf(stdout, "dropped\n") > 0 && std::fflush(stdout) == 0;
    const bool err_written = std::fprintf(stderr, "dropped\n") > 0 && std::fflush(stderr) == 0;

    ::_dup2(saved_out, 1);
    ::_dup2(saved_err, 2);
    ::_close(saved_out);
    ::_close(saved_err);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_handle);
    CHECK(redirected);
    CHECK(out_written);
    CHECK(err_written);
}
