#include "app/client_startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/config_manager.h"
#include "foundation/logger_service.h"
#include "foundation/native.h"
#include "platform/credential_store.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("__main__");
    return logger;
}

const Logger& startup_log() {
    static Logger& logger = get_logger_by_full_name("wrenfold.startup");
    return logger;
}

// A native build is installed as a plain folder: its resources sit beside the program.
fs::path resource_base_dir() {
    const fs::path program = native::executable_path();
    if (program.empty()) throw std::runtime_error("The program's folder is unknown");
    return program.parent_path();
}

// The icon in `file`; a null icon when the file is missing or is no image.
QIcon icon_from(const fs::path& file) {
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) return {};
    const QPixmap pixmap(QString::fromStdU16String(file.u16string()));
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

// Anything that ends start-up ends the client with status 1. A windowed client has no console
// to report on, so once Qt can show a box the user is told why.
int fail_start_up(const std::string& reason,
                  const std::function<int(QMessageBox&)>* run_message_box) {
    startup_log().critical("Start-up failed: " + reason);
    if (run_message_box != nullptr) {
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("Wrenfold"));
        box.setIcon(QMessageBox::Critical);
        // The reason may quote a server or a file: never rich text.
        box.setTextFormat(Qt::PlainText);
        box.setText(QStringLiteral("Wrenfold could not start:\n") + QString::fromStdString(reason));
        box.setStandardButtons(QMessageBox::Ok);
        if (*run_message_box) {
            (*run_message_box)(box);
        } else {
            box.exec();
        }
    }
    return EXIT_FAILURE;
}

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

int run_main(int argc, char** argv, const ConfigValues& config, ClientStartupOptions options) {
    try {
        if (options.setup_keyring) {
            options.setup_keyring();
        } else {
            setup_keyring();
        }
    } catch (...) {
        return fail_start_up(describe_current_exception(), nullptr);
    }

    int qt_argc = argc;  // QApplication keeps a reference to it
    QApplication app(qt_argc, argv);

    const std::function<int(QMessageBox&)> run_message_box = options.window.run_message_box;
    const std::function<void(int)> exit_process = options.window.exit_process;
    options.window.config = config;
    std::unique_ptr<wrenfoldClient> window;
    try {
        window = std::make_unique<wrenfoldClient>(std::move(options.window));
    } catch (...) {
        return fail_start_up(describe_current_exception(), &run_message_box);
    }

    ConfigManager& config_manager = window->config_manager();
    const std::string version(APP_VERSION);
    if (config_manager.is_first_run(version)) {
        window->show();
        config_manager.mark_first_run_complete(version);
        log().info("First run of " + version + " - showing main window");
    } else {
        log().info("Subsequent run of " + version + " - starting minimized");
    }

    const int status = app.exec();
    if (!exit_process) end_process_now(status);
    exit_process(status);
    return status;
}

}  // namespace

int run_client(int argc, char** argv, const ConfigValues& config, ClientStartupOptions options) {
    // Before anything else, so every window and notice of the process carries the id. Logging
    // is not set up yet: the outcome is logged below.
    const std::optional<std::string> app_id_error =
        platform::set_app_user_model_id(APP_USER_MODEL_ID);
    platform::send_missing_standard_output_to_null();

    WrenfoldLogger::setup();
    log().info("🚀 Wrenfold Client starting up - File logging is active");
    if (app_id_error) log().warning("Could not set the application id: " + *app_id_error);

    if (!validate_config(config)) {
        startup_log().critical(
            "Configuration validation failed. Please check your config settings.");
        return EXIT_FAILURE;
    }
    return run_main(argc, argv, config, std::move(options));
}

void setup_keyring() { platform::setup_keyring(); }

fs::path get_resource_path(std::string_view relative_path) {
    return resource_base_dir() /
           fs::path(std::u8string(relative_path.begin(), relative_path.end()));
}

QIcon load_app_icon_from(const fs::path& resource_dir, const fs::path& program_dir) {
    try {
        if (!resource_dir.empty()) {
            const QIcon icon = icon_from(resource_dir / APP_ICON_FILE);
            if (!icon.isNull()) return icon;
        }
    } catch (const std::exception&) {
        // On to the next place, as for a missing file.
    }
    if (!program_dir.empty()) {
        const QIcon icon = icon_from(program_dir / "ui" / APP_ICON_FILE);
        if (!icon.isNull()) return icon;
    }
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::blue);
    return QIcon(pixmap);
}

QIcon load_app_icon() {
    fs::path resource_dir;
    try {
        resource_dir = get_resource_path("");
    } catch (const std::exception&) {
        // No resource folder: the search goes on beside the program.
    }
    return load_app_icon_from(resource_dir, native::executable_path().parent_path());
}

void end_process_now(int status) {
    // Every log line is flushed as it is written; this also empties the C streams.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace wrenfold
