// The way into and out of the client process: the start-up sequence, the resource lookup and
// the application icon, and the immediate end of the process.
#pragma once

#include <QIcon>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/wrenfold_client.h"
#include "foundation/config.h"

namespace wrenfold {

// The id under which the Windows shell groups the client's windows, taskbar button and notices.
inline constexpr std::string_view APP_USER_MODEL_ID = "Wrenfold.Client";
inline constexpr std::string_view APP_ICON_FILE = "wrenfoldlogo-256px.png";

// Seams of the start-up; a default value means the real program.
struct ClientStartupOptions {
    WrenfoldClientOptions window;  // its `config` is replaced by run_client's
    // Selects the process-wide credential store; setup_keyring when empty.
    std::function<void()> setup_keyring;
};

// The whole client: the start-up steps, the main window, the first-run choice and the event
// loop. Answers 1 when start-up fails (the configuration check included); otherwise the process
// ends inside (quit_application, or the event loop's status through end_process_now).
int run_client(int argc, char** argv, const ConfigValues& config = {},
               ClientStartupOptions options = {});

// Makes the platform's credential store the one the session's data key lives in. Throws when
// it cannot.
void setup_keyring();

// `relative_path` below the resource base directory: the folder that holds the program.
std::filesystem::path get_resource_path(std::string_view relative_path);

// The application icon: the image from the resource base directory, else from the "ui" folder
// beside the program, else a 32x32 blue square. Never fails. Needs the Qt application.
QIcon load_app_icon();
// The same search from the given folders (for tests).
QIcon load_app_icon_from(const std::filesystem::path& resource_dir,
                         const std::filesystem::path& program_dir);

// Flushes the log and ends the process at once with `status`, without waiting for any thread
// and without running destructors: transcription workers and the callback server may still be
// running and use the parts that destructors would free.
[[noreturn]] void end_process_now(int status);

}  // namespace wrenfold
