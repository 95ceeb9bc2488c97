// What the system hands the process at start: its standard streams and, on Windows, the identity
// under which the shell groups the program's windows, taskbar button and notices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::platform {

// A windowed start (no console, or a launcher that closed the stream) leaves the process without
// standard output. Then standard output and standard error both go to the null device, so every
// later write to either is accepted and dropped instead of failing. Only standard output is
// tested. Answers whether the streams were redirected. Call it before any other thread exists.
bool send_missing_standard_output_to_null();

// Sets the process's explicit application user model id, where the system has the call (it is
// looked up at run time); elsewhere there is nothing to set. Answers the error text when the
// system refused the id.
std::optional<std::string> set_app_user_model_id(std::string_view app_id);

}  // namespace wrenfold::platform
