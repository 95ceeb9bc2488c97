#include "foundation/config_manager.h"

#include <gtest/gtest.h>

#include "foundation_test_support.h"

namespace fs = std::filesystem;

namespace wrenfold {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScratchHome;
using testing::write_file;

// Contains dots, yet the firstRun entry written for it is one member named by the whole string, so
// mark_first_run_complete does not split the version the way set splits keys.
constexpr const char* VERSION = "v.0.1.0-beta.1";
// Every line the store logs carries this prefix, which store_messages filters on.
const std::string LOGGER = "[wrenfold.utils.config_manager] ";

class FoundationConfigManager : public ::testing::Test {
protected:
    ScratchHome scratch;
    LogCapture log;
    fs::path config_dir() const { return scratch.data_dir() / "config"; }
    fs::path config_file() const { return config_dir() / "wrenfold_config.json"; }

    // The store's own lines, without those of the path resolution.
    std::vector<std::string> store_messages() const {
        std::vector<std::string> result;
        for (const std::string& message : log.messages()) {
            // Lines from path resolution, such as the config folder's debug line, lack the prefix
            // and are dropped.
            if (message.find(LOGGER) != std::string::npos) {
                result.push_back(message);
            }
        }
        return result;
    }
    void write_config(std::string_view content) {
        fs::create_directories(config_dir());
        write_file(config_file(), content);
    }
    // Puts a regular file where the settings folder must be, so that every save fails (permission
    // bits would not stop root).
    void block_config_folder() {
        fs::remove_all(config_dir());
        // remove_all comes first because config_dir may already hold the settings file.
        write_file(config_dir(), "");
    }
};

TEST_F(FoundationConfigManager, FirstStartHasDefaultsAndWritesNothing) {
    ConfigManager config;
    EXPECT_EQ(config.config_file(), config_file());
    EXPECT_EQ(config.get_hotkey(), "F9");
    // A missing key reads as a null Json; the two-argument form returns its default instead.
    EXPECT_EQ(config.get("device.selected_device_id"), nullptr);
    EXPECT_EQ(config.get("device.selected_device_id", 7), 7);
    EXPECT_TRUE(config.is_first_run(VERSION));
    // Neither construction nor reads create the file.
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(store_messages(),
              (std::vector<std::string>{
                  "[INFO] " + LOGGER + "No config file found, starting with empty config",
                  "[DEBUG] " + LOGGER + "First run check for v.0.1.0-beta.1: True"}));
}

TEST_F(FoundationConfigManager, WritesTheFileByteForByte) {
    {
        ConfigManager config;
        fs::remove_all(config_dir());  // the first save creates the folder again
        EXPECT_TRUE(config.set("device.selected_device_id", 1));
        EXPECT_TRUE(config.mark_first_run_complete(VERSION));
        EXPECT_TRUE(config.set_hotkey("Ctrl+R"));
        // Exact bytes: CRLF line ends, two-space indent and no final newline.
        EXPECT_EQ(
            read_file(config_file()),
            "{\r\n  \"device\": {\r\n    \"selected_device_id\": 1\r\n  },\r\n  \"firstRun\": {\r\n"
            "    \"v.0.1.0-beta.1\": true\r\n  },\r\n  \"hotkey\": {\r\n    \"key\": "
            "\"Ctrl+R\"\r\n  }\r\n}");
        // Non-ASCII, an emoji, a stored null, deeper nesting; reassignment keeps the member's
        // place.
        EXPECT_TRUE(config.set("device.selected_device_id", nullptr));
        EXPECT_TRUE(config.set("a.b.c", "caf\xC3\xA9 \xF0\x9F\x8E\xAF"));
        EXPECT_TRUE(config.set("a.empty", Json::object()));
        // Reassigned device keeps its first place, while the new "a" goes last after hotkey, so
        // the order is insertion, not alphabetical.
        EXPECT_EQ(
            read_file(config_file()),
            "{\r\n  \"device\": {\r\n    \"selected_device_id\": null\r\n  },\r\n  \"firstRun\": "
            "{\r\n"
            "    \"v.0.1.0-beta.1\": true\r\n  },\r\n  \"hotkey\": {\r\n    \"key\": "
            "\"Ctrl+R\"\r\n  },\r\n"
            "  \"a\": {\r\n    \"b\": {\r\n      \"c\": \"caf\\u00e9 \\ud83c\\udfaf\"\r\n    },\r\n"
            "    \"empty\": {}\r\n  }\r\n}");
    }
    // Cleared so that the reload's single load line is all that remains.
    log.clear();
    ConfigManager reloaded;
    EXPECT_EQ(store_messages(),
              (std::vector<std::string>{"[INFO] " + LOGGER + "Loaded configuration from " +
                                        config_file().string()}));
    EXPECT_EQ(reloaded.get_hotkey(), "Ctrl+R");
    EXPECT_EQ(reloaded.get("a.b.c"), "caf\xC3\xA9 \xF0\x9F\x8E\xAF");
    // The default applies only to a missing key; a stored null comes back as null.
    EXPECT_EQ(reloaded.get("device.selected_device_id", 5), nullptr);  // a stored null stays null
    EXPECT_EQ(reloaded.get("a"),
              (Json{{"b", {{"c", "caf\xC3\xA9 \xF0\x9F\x8E\xAF"}}}, {"empty", Json::object()}}));
    // a.b.c is a string, so walking on to d finds nothing and the default comes back.
    EXPECT_EQ(reloaded.get("a.b.c.d", "x"), "x");  // a text on the way
    EXPECT_FALSE(reloaded.is_first_run(VERSION));
    // Entries are per version, so another version is still a first run.
    EXPECT_TRUE(reloaded.is_first_run("v.0.2.0"));
}

TEST_F(FoundationConfigManager, DottedKeysSplitAtEveryDot) {
    ConfigManager config;
    // Splitting "a..b" gives "a", "" and "b", so the middle level is a member with an empty name.
    EXPECT_TRUE(config.set("a..b", 1));
    EXPECT_TRUE(config.set("plain", 2));
    EXPECT_EQ(config.get("a"), (Json{{"", {{"b", 1}}}}));
    EXPECT_EQ(config.get("a..b"), 1);
    EXPECT_EQ(config.get("A..b", 0), 0);  // case counts
    EXPECT_EQ(config.get("plain"), 2);
}

TEST_F(FoundationConfigManager, BrokenFilesGiveEmptySettingsUntilTheNextSave) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"hotkey\": {\"key\": \"F2\"}}"},
        {"cut off", "{\r\n  \"hotkey\": {\r\n    \"key\": \"F2\""},
        {"not UTF-8", "{\"hotkey\": {\"key\": \"F\xE9\"}}"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write_config(content);
        log.clear();
        ConfigManager config;
        const auto messages = store_messages();
        ASSERT_EQ(messages.size(), 1u);
        // Each broken file gives exactly one error line, the defaults, and an untouched file until
        // a save replaces it whole.
        EXPECT_EQ(messages[0].rfind("[ERROR] " + LOGGER + "Failed to load configuration: ", 0), 0u)
            << messages[0];
        EXPECT_EQ(config.get_hotkey(), "F9");
        EXPECT_EQ(read_file(config_file()), content);  // loading never touches the file
        // The first save writes only the new value; nothing from the broken file survives.
        EXPECT_TRUE(config.set_hotkey("F3"));
        EXPECT_EQ(read_file(config_file()),
                  "{\r\n  \"hotkey\": {\r\n    \"key\": \"F3\"\r\n  }\r\n}");
    }
}

TEST_F(FoundationConfigManager, TopLevelArrayRefusesEverySet) {
    write_config("[1, 2]");
    ConfigManager config;
    // Reads treat a top-level array as holding nothing: the default comes back and every version
    // is a first run.
    EXPECT_EQ(config.get("0", "d"), "d");
    EXPECT_TRUE(config.is_first_run(VERSION));
    log.clear();
    EXPECT_FALSE(config.set_hotkey("F2"));
    EXPECT_FALSE(config.mark_first_run_complete(VERSION));
    EXPECT_EQ(read_file(config_file()), "[1, 2]");
    const auto messages = store_messages();
    // One error comes from set_hotkey's key path and two from mark_first_run_complete: its set of
    // the firstRun member fails, then it reports its own failure.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("[ERROR] " + LOGGER + "Failed to set config key 'hotkey.key': ", 0),
              0u);
    EXPECT_EQ(messages[1].rfind("[ERROR] " + LOGGER + "Failed to set config key 'firstRun': ", 0),
              0u);
    EXPECT_EQ(messages[2],
              "[ERROR] " + LOGGER + "Failed to mark first run complete for version: " + VERSION);
}

TEST_F(FoundationConfigManager, MemberThatIsNoObjectRefusesTheKey) {
    write_config("{\"hotkey\": \"F9\", \"firstRun\": [\"v\"]}");
    ConfigManager config;
    log.clear();
    EXPECT_FALSE(config.set_hotkey("F2"));
    // hotkey holds a string, not an object with key, so get_hotkey falls back to its default,
    // which here matches the stored text.
    EXPECT_EQ(config.get_hotkey(), "F9");  // the default: "hotkey" is no object
    EXPECT_EQ(config.get("hotkey"), "F9");
    // With firstRun an array, the check logs an error and answers false.
    EXPECT_FALSE(config.is_first_run(VERSION));
    EXPECT_FALSE(config.mark_first_run_complete(VERSION));
    EXPECT_EQ(read_file(config_file()), "{\"hotkey\": \"F9\", \"firstRun\": [\"v\"]}");
    const auto messages = store_messages();
    // Here mark_first_run_complete fails with a reason and no set-key line, unlike the top-level
    // array case.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("[ERROR] " + LOGGER + "Failed to set config key 'hotkey.key': ", 0),
              0u);
    EXPECT_EQ(
        messages[1].rfind(
            "[ERROR] " + LOGGER + "Failed to check first run status for " + VERSION + ": ", 0),
        0u);
    EXPECT_EQ(
        messages[2].rfind(
            "[ERROR] " + LOGGER + "Failed to mark first run complete for " + VERSION + ": ", 0),
        0u);
}

TEST_F(FoundationConfigManager, FailedSaveTakesTheChangeBack) {
    ConfigManager config;
    ASSERT_TRUE(config.set_hotkey("F4"));
    // From here on, every save fails.
    block_config_folder();
    log.clear();
    EXPECT_FALSE(config.set_hotkey("F5"));
    // The refused F5 was taken back in memory, and F4 from before stays.
    EXPECT_EQ(config.get_hotkey(), "F4");
    EXPECT_FALSE(config.mark_first_run_complete(VERSION));
    EXPECT_TRUE(config.is_first_run(VERSION));
    const auto messages = store_messages();
    // Only the first and third lines are checked: the save error, then the mark failure.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("[ERROR] " + LOGGER + "Failed to save configuration: [Errno ", 0),
              0u)
        << messages[0];
    EXPECT_EQ(messages[2],
              "[ERROR] " + LOGGER + "Failed to mark first run complete for version: " + VERSION);

    // Once the folder can be made again, a later save writes only what was stored.
    fs::remove(config_dir());
    EXPECT_TRUE(config.set("device.selected_device_id", 2));
    // Only F4 and the new device reach the file; neither the refused F5 nor the failed first-run
    // mark was kept.
    EXPECT_EQ(read_file(config_file()),
              "{\r\n  \"hotkey\": {\r\n    \"key\": \"F4\"\r\n  },\r\n  \"device\": {\r\n"
              "    \"selected_device_id\": 2\r\n  }\r\n}");
}

TEST_F(FoundationConfigManager, FailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
    ConfigManager config;
    ASSERT_TRUE(config.set_hotkey("F4"));
    fs::remove(config_file());
    // A folder at the file's path makes the final rename fail.
    fs::create_directory(config_file());  // a folder where the file goes: the rename fails
    EXPECT_FALSE(config.set_hotkey("F6"));
    // Only that folder remains in config_dir, so the temporary file written before the rename was
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(FoundationConfigManager, FirstRunEntriesThatDoNotCountAsDone) {
    // false, zero, an empty string, null, an empty array and an empty object all leave the version
    // a first run.
    for (const char* entry : {"false", "0", "0.0", "\"\"", "null", "[]", "{}"}) {
        SCOPED_TRACE(entry);
        write_config(std::string("{\"firstRun\": {\"v.0.1.0-beta.1\": ") + entry + "}}");
        ConfigManager config;
        EXPECT_TRUE(config.is_first_run(VERSION));
    }
    // Any other value, even the string "yes" or an array holding 0, counts as done.
    for (const char* entry : {"true", "1", "\"yes\"", "[0]"}) {
        SCOPED_TRACE(entry);
        write_config(std::string("{\"firstRun\": {\"v.0.1.0-beta.1\": ") + entry + "}}");
        ConfigManager config;
        EXPECT_FALSE(config.is_first_run(VERSION));
    }
    write_config("{\"firstRun\": {\"other\": true, \"v.0.1.0-beta.1\": false}}");
    ConfigManager config;
    log.clear();
    EXPECT_TRUE(config.mark_first_run_complete(VERSION));
    // other is kept, and the version's false is replaced with true in its place.
    EXPECT_EQ(config.get("firstRun"), (Json{{"other", true}, {VERSION, true}}));
    // One save line and one info line: the mark writes through a single save.
    EXPECT_EQ(store_messages(),
              (std::vector<std::string>{
                  "[DEBUG] " + LOGGER + "Saved configuration",
                  "[INFO] " + LOGGER + "Marked first run complete for version: " + VERSION}));
}

class FoundationDeviceMigration : public FoundationConfigManager {
protected:
    // The legacy file sits in a program folder inside the scratch home; the backup has the same
    // name plus .backup.
    fs::path legacy() const { return scratch.home() / "program" / ".device_config.json"; }
    fs::path backup() const { return scratch.home() / "program" / ".device_config.json.backup"; }
    void write_legacy(std::string_view content) {
        fs::create_directories(legacy().parent_path());
        write_file(legacy(), content);
    }
};

TEST_F(FoundationDeviceMigration, ImportsTheDeviceAndRenamesTheFile) {
    write_legacy("{\"selected_device_id\": 3, \"other\": 1}");
    ConfigManager config;
    log.clear();
    EXPECT_TRUE(config.migrate_device_config(legacy()));
    EXPECT_EQ(config.get("device.selected_device_id"), 3);
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_TRUE(fs::exists(backup()));
    // Only selected_device_id is imported; other is dropped.
    EXPECT_EQ(read_file(config_file()),
              "{\r\n  \"device\": {\r\n    \"selected_device_id\": 3\r\n  }\r\n}");
    EXPECT_EQ(store_messages(), (std::vector<std::string>{
                                    "[DEBUG] " + LOGGER + "Saved configuration",
                                    "[INFO] " + LOGGER + "Migrated device selection: 3",
                                    "[INFO] " + LOGGER + "Migrated device config (backed up to " +
                                        backup().string() + ")",
                                }));
    log.clear();
    // With the legacy file gone there is nothing to migrate, which counts as success and logs
    // nothing.
    EXPECT_TRUE(config.migrate_device_config(legacy()));  // nothing left to do
    EXPECT_TRUE(store_messages().empty());
}

TEST_F(FoundationDeviceMigration, FileWithoutADeviceOrObjectIsOnlyRenamed) {
    for (const char* content : {"{\"other\": 1}", "[3]"}) {
        SCOPED_TRACE(content);
        // Each round starts without a backup so that the rename can succeed.
        fs::remove(backup());
        write_legacy(content);
        ConfigManager config;
        log.clear();
        EXPECT_TRUE(config.migrate_device_config(legacy()));
        // No device member was created, so the default comes back.
        EXPECT_EQ(config.get("device", "none"), "none");
        EXPECT_TRUE(fs::exists(backup()));
        EXPECT_EQ(
            store_messages(),
            (std::vector<std::string>{"[INFO] " + LOGGER + "Migrated device config (backed up to " +
                                      backup().string() + ")"}));
    }
}

TEST_F(FoundationDeviceMigration, FailuresKeepTheLegacyFile) {
    ConfigManager config;
    // Unreadable: nothing imported, the file stays for the next start.
    write_legacy("{\"selected_device_id\": ");
    log.clear();
    // A file that does not parse imports nothing, and the call fails.
    EXPECT_FALSE(config.migrate_device_config(legacy()));
    EXPECT_TRUE(fs::exists(legacy()));
    ASSERT_EQ(store_messages().size(), 1u);
    EXPECT_EQ(store_messages()[0].rfind(
                  "[ERROR] " + LOGGER + "Failed to migrate device configuration: ", 0),
              0u);

    // The backup name is taken: the value is imported, the rename is refused, nothing replaced.
    write_legacy("{\"selected_device_id\": 4}");
    // A backup already in place blocks the rename and is not overwritten.
    write_file(backup(), "older backup");
    log.clear();
    EXPECT_FALSE(config.migrate_device_config(legacy()));
    EXPECT_EQ(config.get("device.selected_device_id"), 4);
    EXPECT_TRUE(fs::exists(legacy()));
    EXPECT_EQ(read_file(backup()), "older backup");
    const auto messages = store_messages();
    // Save, import, then the rename error: the value stays imported although the call returns
    // false.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "[INFO] " + LOGGER + "Migrated device selection: 4");
    EXPECT_EQ(messages[2].rfind(
                  "[ERROR] " + LOGGER + "Failed to migrate device configuration: [Errno 17] ", 0),
              0u)
        << messages[2];

    // The settings cannot be saved: the selection is neither kept nor lost, the file stays.
    fs::remove(backup());
    write_legacy("{\"selected_device_id\": 5}");
    // Now saves fail, so the import of 5 is taken back and 4 from before remains.
    block_config_folder();
    log.clear();
    EXPECT_FALSE(config.migrate_device_config(legacy()));
    EXPECT_EQ(config.get("device.selected_device_id"), 4);
    EXPECT_TRUE(fs::exists(legacy()));
    // No backup appears: the file is not renamed when the save fails.
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(
        store_messages().back(),
        "[ERROR] " + LOGGER +
            "Failed to migrate device configuration: the device selection could not be saved");
}

TEST_F(FoundationDeviceMigration, DefaultPlaceIsTheProgramFolder) {
    // Packaged: the folder of the running executable, this test program's build folder (no
    // other test there reads a legacy file from its default place).
    const fs::path program_folder = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path default_legacy = program_folder / ".device_config.json";
    const fs::path default_backup = program_folder / ".device_config.json.backup";
    // A backup left by an earlier run would block the rename.
    fs::remove(default_backup);
    write_file(default_legacy, "{\"selected_device_id\": 6}");
    // CTest starts the program in its own folder; elsewhere, the working folder is no stand-in.
    const fs::path working_folder = fs::current_path();
    // Moved away from the program folder so that only a lookup by the executable's folder can find
    // the legacy file.
    fs::current_path(scratch.home());
    ConfigManager config;
    log.clear();
    const bool migrated = config.migrate_device_config();
    // Restored right after the call so the checks and the rest of the program run in the original
    // working folder.
    fs::current_path(working_folder);
    EXPECT_TRUE(migrated);
    EXPECT_EQ(config.get("device.selected_device_id"), 6);
    EXPECT_FALSE(fs::exists(default_legacy));
    EXPECT_TRUE(fs::exists(default_backup));
    EXPECT_EQ(store_messages().back(), "[INFO] " + LOGGER +
                                           "Migrated device config (backed up to " +
                                           default_backup.string() + ")");
    // Cleans up the program folder, which every other test of this binary shares.
    fs::remove(default_legacy);
    fs::remove(default_backup);
}

}  // namespace
}  // namespace wrenfold
