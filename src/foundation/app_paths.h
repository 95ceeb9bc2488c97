#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace wrenfold {

// All of these resolve afresh at every call; nothing is cached.
std::filesystem::path get_app_data_dir();
std::filesystem::path get_config_dir();
std::filesystem::path get_config_path(std::string_view filename);
std::filesystem::path get_logs_dir();

// The top folder of the program: the executable's folder in a packaged run, else the source tree.
std::filesystem::path get_program_root_dir();

// Whether this is a packaged run (the distributed build), which keeps its data in the per-user
// data directory rather than in the source tree.
bool is_packaged_run();

// Test seam: forces the packaged-run answer (std::nullopt restores the real test), so tests can
// exercise the per-user directories below a scratch HOME instead of the source tree.
void override_packaged_run(std::optional<bool> packaged);

}  // namespace wrenfold
