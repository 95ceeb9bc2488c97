/*
 * Test helpers shared by the foundation tests. ScratchHome redirects the environment variables
 * that decide per-user folders into a fresh temporary tree and puts them back when destroyed.
 * read_file and write_file move whole files as raw bytes. A test creates a ScratchHome first and
 * then derives its paths from home(), tmp() or data_dir().
 */
#pragma once

// Shared fixtures of the foundation tests: captured log lines and a HOME of the test's own.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_paths.h"
#include "foundation/logger_service.h"
#include "support/log_capture.h"

namespace wrenfold::testing {

// Points HOME, the XDG data folder and TMPDIR at fresh folders of this test and makes the run
// count as packaged, so the per-user directories are resolved below it.
class ScratchHome {
public:
    ScratchHome() {
        // When WRENFOLD_TEST_SCRATCH is set, it chooses where the tree is made; otherwise the
        // system temp folder is used, read here before TMPDIR is changed below.
        const char* scratch = std::getenv("WRENFOLD_TEST_SCRATCH");
        const std::filesystem::path base =
            scratch ? scratch : std::filesystem::temp_directory_path();
        std::string pattern = (base / "foundation-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place, which is why the pattern is kept in
        // a mutable string.
        root_ = mkdtemp(pattern.data());
        home_ = root_ / "home";
        tmp_ = root_ / "tmp";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(tmp_);
        // Values are saved before any change so the destructor can restore them. XDG_DATA_HOME is
        // unset so the data folder is derived from HOME.
        save("HOME");
        save("XDG_DATA_HOME");
        save("TMPDIR");
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        setenv("TMPDIR", tmp_.c_str(), 1);
        override_packaged_run(true);
    }
    // Undoes the packaged override first, then restores or unsets each saved variable, then
    // deletes the tree. The error_code keeps a failed removal from throwing out of the destructor.
    ~ScratchHome() {
        override_packaged_run(std::nullopt);
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would restore the variables and delete the tree a second time.
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& tmp() const { return tmp_; }
    // The location where the tests expect the data folder to resolve under the scratch HOME.
    std::filesystem::path data_dir() const { return home_ / ".local" / "share" / "Wrenfold"; }

private:
    void save(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::filesystem::path root_, home_, tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Binary mode keeps CRLF endings intact. A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace wrenfold::testing
