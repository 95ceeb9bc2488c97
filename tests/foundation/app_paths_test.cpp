/*
 * Tests how the app's folders are resolved. A packaged run uses the XDG data folder, creating it
 * and logging on every call, and follows XDG_DATA_HOME only when that is absolute. When a file
 * blocks that folder, it falls back to a dot folder in home, then to a per-user folder with mode
 * 0700 in the temporary folder, skipping names it cannot use. The config folder is a subfolder of
 * the data folder, or the data folder itself when the subfolder cannot be made. A source run uses
 * the source root without creating anything. Each test compares against ScratchHome paths and
 * checks LogCapture lines.
 */
#include "foundation/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_config.h"
#include "foundation_test_support.h"

namespace fs = std::filesystem;

namespace wrenfold {
namespace {

using testing::LogCapture;
using testing::ScratchHome;
using testing::write_file;

// Named after the effective user id, so euid 1000 gives the app name followed by "-1000" and each
// user sharing the temporary folder gets their own.
std::string private_temp_name() { return "Wrenfold-" + std::to_string(geteuid()); }

TEST(FoundationAppPaths, PackagedRunCreatesTheXdgDataDirectoryAndLogsEveryCall) {
    ScratchHome scratch;
    LogCapture log;
    EXPECT_EQ(get_app_data_dir(), scratch.data_dir());
    EXPECT_TRUE(fs::is_directory(scratch.data_dir()));
    EXPECT_EQ(get_app_data_dir(), scratch.data_dir());  // existing directory: no error
    const std::string line = "[INFO] [wrenfold.app_paths] Using persistent app directory: " +
                             scratch.data_dir().string();
    // Two calls give two identical lines: the path is logged on each call, not only when the
    // folder is created.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{line, line}));

    // The logs live in the data directory itself, never in a "logs" folder.
    EXPECT_EQ(get_logs_dir(), scratch.data_dir());
}

TEST(FoundationAppPaths, XdgDataHomeIsFollowedWhenAbsolute) {
    ScratchHome scratch;
    setenv("XDG_DATA_HOME", (scratch.home() / "data").c_str(), 1);
    EXPECT_EQ(get_app_data_dir(), scratch.home() / "data" / "Wrenfold");
    // A relative XDG_DATA_HOME is ignored and the default data folder under home is used again.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(get_app_data_dir(), scratch.data_dir());
}

TEST(FoundationAppPaths, RegularFileInTheWayFallsBackToTheHomeDirectory) {
    ScratchHome scratch;
    fs::create_directories(scratch.data_dir().parent_path());
    // A regular file at the data folder's path makes creating it fail, which triggers the first
    // fallback.
    write_file(scratch.data_dir(), "not a directory");
    LogCapture log;
    const fs::path fallback = scratch.home() / ".wrenfold";
    EXPECT_EQ(get_app_data_dir(), fallback);
    EXPECT_TRUE(fs::is_directory(fallback));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    // rfind(prefix, 0) == 0 tests that the line starts with prefix; the error number and text
    // after it differ between systems.
    EXPECT_EQ(messages[0].rfind(
                  "[WARNING] [wrenfold.app_paths] Could not create AppData directory: [Errno ", 0),
              0u)
        << messages[0];
    EXPECT_NE(messages[0].find(scratch.data_dir().string()), std::string::npos);
    EXPECT_EQ(messages[1],
              "[WARNING] [wrenfold.app_paths] Using home directory fallback: " + fallback.string());
}

TEST(FoundationAppPaths, LastFallbackIsAPrivateDirectoryInTheTemporaryDirectory) {
    ScratchHome scratch;
    fs::create_directories(scratch.data_dir().parent_path());
    write_file(scratch.data_dir(), "");
    // Files at both the data folder and the home fallback leave only the temporary folder.
    write_file(scratch.home() / ".wrenfold", "");
    LogCapture log;
    const fs::path expected = scratch.tmp() / private_temp_name();
    EXPECT_EQ(get_app_data_dir(), expected);
    struct stat info {};
    // Uses lstat, not stat, so a symlink at that path could not pass as the directory itself.
    ASSERT_EQ(lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(log.messages().back(),
              "[CRITICAL] [wrenfold.app_paths] WARNING: Using non-persistent temp directory: " +
                  expected.string());

    // The config folder goes inside it.
    EXPECT_EQ(get_config_dir(), expected / "config");
    EXPECT_TRUE(fs::is_directory(expected / "config"));
}

TEST(FoundationAppPaths, TemporaryFallbackNeverUsesADirectoryItCannotTrust) {
    ScratchHome scratch;
    fs::create_directories(scratch.data_dir().parent_path());
    write_file(scratch.data_dir(), "");
    write_file(scratch.home() / ".wrenfold", "");
    // Somebody planted a symlink under the first name: it is skipped, the next name is used.
    fs::create_directory(scratch.tmp() / "elsewhere");
    fs::create_directory_symlink(scratch.tmp() / "elsewhere", scratch.tmp() / private_temp_name());
    // Our own directory left open to others gets closed again.
    const fs::path second = scratch.tmp() / (private_temp_name() + ".1");
    fs::create_directory(second);
    // Opened to everyone so that the check below shows the fallback tightens an existing folder
    // back to 0700.
    chmod(second.c_str(), 0777);
    EXPECT_EQ(get_app_data_dir(), second);
    struct stat info {};
    ASSERT_EQ(stat(second.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FoundationAppPaths, ConfigDirectoryIsCreatedOrFallsBackToTheDataDirectory) {
    ScratchHome scratch;
    {
        LogCapture log;
        EXPECT_EQ(get_config_path("wrenfold_config.json"),
                  scratch.data_dir() / "config" / "wrenfold_config.json");
        EXPECT_TRUE(fs::is_directory(scratch.data_dir() / "config"));
        EXPECT_FALSE(fs::exists(scratch.data_dir() / "config" / "wrenfold_config.json"));
        EXPECT_EQ(log.messages().back(), "[DEBUG] [wrenfold.app_paths] Config directory: " +
                                             (scratch.data_dir() / "config").string());
    }
    fs::remove(scratch.data_dir() / "config");
    write_file(scratch.data_dir() / "config", "");
    LogCapture log;
    // With a file where the config folder goes, the path falls back to the data folder itself.
    EXPECT_EQ(get_config_path("wrenfold_config.json"), scratch.data_dir() / "wrenfold_config.json");
    const auto messages = log.messages();
    // The data folder line, the warning, then the data folder line again from the second
    // resolution.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].rfind(
                  "[WARNING] [wrenfold.app_paths] Could not create config directory: [Errno ", 0),
              0u)
        << messages[1];
    // The fallback resolves the data directory a second time, with its line.
    EXPECT_EQ(messages[0], messages[2]);
}

TEST(FoundationAppPaths, SourceRunUsesTheProjectRootWithoutCreatingIt) {
    // Forces source-run mode; the override is reset at the end so later tests see the detected
    // mode again.
    override_packaged_run(false);
    LogCapture log;
    const fs::path root(build::SOURCE_ROOT);
    EXPECT_FALSE(is_packaged_run());
    EXPECT_EQ(get_app_data_dir(), root);
    EXPECT_EQ(get_logs_dir(), root);
    EXPECT_EQ(get_program_root_dir(), root);
    // Three calls but only two lines, because get_program_root_dir logs none.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "[DEBUG] [wrenfold.app_paths] Running from source, using: " + root.string(),
                  "[DEBUG] [wrenfold.app_paths] Running from source, using: " + root.string()}));
    override_packaged_run(std::nullopt);
}

TEST(FoundationAppPaths, PackagedProgramRootIsTheExecutablesFolder) {
    ScratchHome scratch;
    // /proc/self/exe is the kernel's link to the running binary.
    EXPECT_EQ(get_program_root_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace wrenfold
