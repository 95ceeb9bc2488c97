/*
 * Tests DeviceManager against TableSource, an audio system described by a plain table that the
 * test owns and edits between calls, so each case can set devices, host APIs, defaults and
 * failures and then read back how often the manager loaded or listed. The DeviceManagerTest
 * fixture points settings at a packaged-run location and captures the log, so assertions can check
 * both the stored JSON and exact log lines. The tests cover name normalisation, how duplicate
 * names are merged and ordered by score, getters working from the cache, selection and its
 * storage, and restoring a saved choice by load_config, including when the audio library cannot be
 * loaded.
 */
#include "dictation/device_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "support/log_capture.h"

namespace wrenfold {
namespace {

using testing::LogCapture;

// An audio system described by a table; counts how often it is asked.
class TableSource final : public AudioDeviceSource {
public:
    // Held by the test and reached through a pointer, so a test can change devices or failure
    // flags after the manager exists and the next call sees the change; loads and lists count
    // calls so tests can prove caching and retries.
    struct State {
        std::vector<RawAudioDevice> devices;
        std::optional<int> default_index;
        bool default_throws = false;
        // Any index missing here makes hostapi_name throw, which is how BROKEN becomes an
        // unreadable host API.
        std::map<int, std::string> hostapis;  // a missing index cannot be read
        bool unloadable = false;
        bool list_throws = false;
        int loads = 0;
        int lists = 0;
    };
    // The source does not own the state; the fixture's member outlives every manager made in a
    // test.
    explicit TableSource(State* state) : state_(state) {}

    void load() override {
        // Counted before the failure check, so attempts that throw still count.
        ++state_->loads;
        if (state_->unloadable)
            throw std::runtime_error("PortAudio is required for device enumeration");
    }
    std::vector<RawAudioDevice> list_devices() override {
        ++state_->lists;
        if (state_->list_throws) throw std::runtime_error("device list unreadable");
        return state_->devices;
    }
    std::optional<int> default_input_device() override {
        if (state_->default_throws) throw std::runtime_error("no default");
        return state_->default_index;
    }
    std::string hostapi_name(int hostapi) override {
        const auto found = state_->hostapis.find(hostapi);
        if (found == state_->hostapis.end()) throw std::runtime_error("bad host API");
        return found->second;
    }

private:
    State* state_;
};

// Host API indices of the table.
constexpr int MME = 0, DSOUND = 1, WASAPI = 2, ALSA = 3, BROKEN = 9;
// BROKEN is left out on purpose, so asking for its name throws.
const std::map<int, std::string> HOSTAPIS = {
    {MME, "MME"}, {DSOUND, "Windows DirectSound"}, {WASAPI, "Windows WASAPI"}, {ALSA, "ALSA"}};

// Channels default to 2, so only a call passing 0 makes an output-only device.
RawAudioDevice input(std::string name, int hostapi, int channels = 2) {
    return {std::move(name), hostapi, channels, 44100.0};
}

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings below the scratch HOME, never in the source tree.
        override_packaged_run(true);
        // Copied per test, so a test may edit its own host API table.
        state.hostapis = HOSTAPIS;
    }
    void TearDown() override { override_packaged_run(std::nullopt); }

    // Each call makes a fresh ConfigManager, destroying the previous one, and hands its pointer to
    // the new manager; in the loops the previous manager goes out of scope before the next call.
    std::unique_ptr<DeviceManager> make_manager() {
        config = std::make_unique<ConfigManager>();
        return std::make_unique<DeviceManager>(config.get(), std::make_unique<TableSource>(&state));
    }
    // Reads the settings file byte for byte (empty when missing), so a test can prove load_config
    // left it unchanged.
    static std::string settings_text() {
        std::ifstream in(get_config_path("wrenfold_config.json"));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TableSource::State state;
    std::unique_ptr<ConfigManager> config;
    LogCapture logs;
};

TEST(DeviceNameTest, NormalisesSpacingAndClosesParentheses) {
    // Tabs, CR/LF and Unicode spaces (no-break, em, ideographic, line separator) collapse to one
    // ASCII space and are trimmed; each unclosed "(" gains a ")" at the end ("Mic ((Array" gains
    // two), while "Mic ) (Array" stays as it is; case and non-ASCII letters are kept.
    const std::pair<std::string, std::string> cases[] = {
        {"  Microphone   (USB Audio ", "Microphone (USB Audio)"},
        {"Mic ((Array", "Mic ((Array))"},
        {"Mic ) (Array", "Mic ) (Array"},
        {"Line\tIn\r\nRear", "Line In Rear"},
        {"Mic\u00a0\u2003(Realtek\u3000HD", "Mic (Realtek HD)"},
        {" \t\u00a0\u2028 ", ""},
        {"", ""},
        {"MIC array", "MIC array"},
        {"Mikrofon (Gerät)", "Mikrofon (Gerät)"},
    };
    for (const auto& [raw, normalised] : cases)
        EXPECT_EQ(DeviceManager::_normalize_device_name(raw), normalised) << '"' << raw << '"';
}

TEST(AudioDeviceTest, TextForms) {
    const AudioDevice plain(3, "Mic", 0, 2, 48000.0);
    // The sixth argument marks the device as default, which makes to_string append " (Default)";
    // repr shows no host API or default flag.
    const AudioDevice fallback(0, "Sound Mapper", 0, 2, 44100.0, true, "MME");
    EXPECT_EQ(plain.to_string(), "Mic");
    EXPECT_EQ(fallback.to_string(), "Sound Mapper (Default)");
    EXPECT_EQ(plain.repr(), "AudioDevice(id=3, name='Mic', channels=2)");
}

// One device in the result order: its id, its to_string text and whether it is flagged default.
struct Expected {
    int device_id;
    std::string name;
    bool is_default;
};
// found_line is the log line the enumeration must write; its counts exclude output-only devices.
struct EnumerationCase {
    const char* title;
    std::vector<RawAudioDevice> devices;
    std::optional<int> default_index;
    std::vector<Expected> expected;
    const char* found_line;
};

TEST_F(DeviceManagerTest, MergesScoresAndOrdersDevices) {
    // Ids are the raw list indices. In the first case "X " normalises to "X", so the MME device at
    // index 2 replaces index 0's WASAPI "X" in the first slot; in the whitespace case " " and "\t"
    // both become "", and the MME one at index 3 wins and is listed first.
    const EnumerationCase cases[] = {
        {"a later device with a higher score replaces the first and keeps its place",
         {input("X", WASAPI), input("Y", MME), input("X ", MME)},
         std::nullopt,
         {{2, "X", false}, {1, "Y", false}},
         "Found 2 input devices (filtered from 3 total)"},
        {"default, MME and Sound Mapper add up",
         {input("Speakers", WASAPI), input("Microsoft Sound Mapper - Input", MME),
          input("Other", WASAPI)},
         1,
         {{1, "Microsoft Sound Mapper - Input (Default)", true},
          {0, "Speakers", false},
          {2, "Other", false}},
         "Found 3 input devices (filtered from 3 total)"},
        {"equal scores keep the first device and the list order",
         {input("Mic", MME), input("Line", MME), input("Mic", MME)},
         std::nullopt,
         {{0, "Mic", false}, {1, "Line", false}},
         "Found 2 input devices (filtered from 3 total)"},
        {"output-only devices are neither listed nor counted",
         {input("Speakers", MME, 0), input("Mic", ALSA)},
         std::nullopt,
         {{1, "Mic", false}},
         "Found 1 input devices (filtered from 1 total)"},
        {"Sound Mapper and Primary are tested on the raw name",
         {input("Microsoft Sound  Mapper", ALSA), input("Primary Sound Capture Driver", ALSA),
          input("Headset", DSOUND)},
         std::nullopt,
         {{2, "Headset", false},
          {1, "Primary Sound Capture Driver", false},
          {0, "Microsoft Sound Mapper", false}},
         "Found 3 input devices (filtered from 3 total)"},
        {"an unreadable host API is Unknown and earns nothing",
         {input("Webcam", BROKEN), input("Mic", WASAPI)},
         std::nullopt,
         {{1, "Mic", false}, {0, "Webcam", false}},
         "Found 2 input devices (filtered from 2 total)"},
        {"names differing in case stay apart; white-space-only names share one entry",
         {input("mic", ALSA), input("MIC", ALSA), input(" ", ALSA), input("\t", MME)},
         std::nullopt,
         {{3, "", false}, {0, "mic", false}, {1, "MIC", false}},
         "Found 3 input devices (filtered from 4 total)"},
        {"no input device at all",
         {input("Speakers", MME, 0)},
         0,
         {},
         "Found 0 input devices (filtered from 0 total)"},
    };
    // A fresh manager and cleared log per case, so no cache or log line leaks between cases.
    for (const EnumerationCase& c : cases) {
        SCOPED_TRACE(c.title);
        state.devices = c.devices;
        state.default_index = c.default_index;
        logs.clear();
        const auto manager = make_manager();
        const std::vector<AudioDevice> devices = manager->refresh_devices();
        ASSERT_EQ(devices.size(), c.expected.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].device_id, c.expected[i].device_id) << i;
            EXPECT_EQ(devices[i].to_string(), c.expected[i].name) << i;
            EXPECT_EQ(devices[i].is_default, c.expected[i].is_default) << i;
        }
        EXPECT_TRUE(logs.contains(c.found_line)) << c.found_line;
    }
}

TEST_F(DeviceManagerTest, RecordFieldsComeFromTheAudioSystem) {
    // The raw name is normalised for the record, and the host API that cannot be read is named
    // "Unknown" instead of failing enumeration.
    state.devices = {{"  Mic (USB", WASAPI, 1, 48000.0}, input("Broken", BROKEN)};
    state.default_index = 0;
    const auto manager = make_manager();
    const auto devices = manager->get_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Mic (USB)");
    EXPECT_EQ(devices[0].hostapi, WASAPI);
    EXPECT_EQ(devices[0].hostapi_name, "Windows WASAPI");
    EXPECT_EQ(devices[0].max_input_channels, 1);
    EXPECT_EQ(devices[0].default_samplerate, 48000.0);
    EXPECT_EQ(devices[1].hostapi_name, "Unknown");
}

TEST_F(DeviceManagerTest, GettersWorkOnTheCacheAndFallBack) {
    state.devices = {input("Mic", ALSA), input("Headset", ALSA)};
    state.default_throws = true;  // a failing default query means no default, silently
    const auto manager = make_manager();
    EXPECT_EQ(state.loads, 0) << "construction touches no audio system";

    // The first getter enumerates lazily; with default_throws set, the first entry stands in as
    // default.
    ASSERT_TRUE(manager->get_default_device());
    EXPECT_EQ(manager->get_default_device()->device_id, 0) << "no default: the first entry";
    EXPECT_EQ(manager->get_effective_device_id(), 0);
    EXPECT_EQ(manager->get_device_by_id(1)->name, "Headset");
    EXPECT_FALSE(manager->get_device_by_id(7));
    EXPECT_FALSE(manager->get_device_by_id(std::nullopt));
    EXPECT_EQ(state.lists, 1) << "later calls use the cache";

    // A failed refresh answers nothing but keeps the cache.
    state.list_throws = true;
    // The exception is caught and logged, the call answers an empty list, and the two cached
    // devices survive.
    EXPECT_TRUE(manager->refresh_devices().empty());
    EXPECT_TRUE(logs.contains("Failed to enumerate devices: device list unreadable"));
    EXPECT_EQ(manager->get_devices().size(), 2u);

    // A successful empty refresh empties the cache; every later call enumerates again.
    state.list_throws = false;
    state.devices.clear();
    // A successful enumeration that finds nothing clears the cache.
    EXPECT_TRUE(manager->refresh_devices().empty());
    const int lists = state.lists;
    EXPECT_FALSE(manager->get_default_device());
    EXPECT_FALSE(manager->get_effective_device_id());
    // An empty cache counts as no cache, so each of the two getters lists again.
    EXPECT_EQ(state.lists, lists + 2);
}

TEST_F(DeviceManagerTest, SelectingADeviceStoresIt) {
    state.devices = {input("Mic", MME), input("Headset", MME)};
    state.default_index = 0;
    const auto manager = make_manager();

    // Selecting a listed id succeeds, logs the device name and writes the id to the settings file.
    EXPECT_TRUE(manager->set_selected_device(1));
    EXPECT_TRUE(logs.contains("[INFO] [wrenfold.utils.device_manager] Selected device: Headset"));
    EXPECT_EQ(manager->get_selected_device_id(), 1);
    EXPECT_EQ(manager->get_selected_device()->name, "Headset");
    EXPECT_EQ(manager->get_effective_device_id(), 1) << "the selection wins over the default";
    // A second ConfigManager reads from disk, proving the id was written, not just held in memory.
    EXPECT_EQ(ConfigManager().get("device.selected_device_id"), Json(1));

    EXPECT_FALSE(manager->set_selected_device(5));
    EXPECT_TRUE(
        logs.contains("[WARNING] [wrenfold.utils.device_manager] Device with ID 5 not found"));
    // An empty id is refused like an unknown one and logged as "None"; the earlier choice stays.
    EXPECT_FALSE(manager->set_selected_device(std::nullopt));
    EXPECT_TRUE(logs.contains("Device with ID None not found"));
    EXPECT_EQ(manager->get_selected_device_id(), 1);

    // The device leaves the system: the id stays, the effective device falls back.
    state.devices = {input("Mic", MME)};
    // The selected id outlives its device: get_selected_device answers nothing and the effective
    // id falls back to the default, 0.
    manager->refresh_devices();
    EXPECT_EQ(manager->get_selected_device_id(), 1);
    EXPECT_FALSE(manager->get_selected_device());
    EXPECT_EQ(manager->get_effective_device_id(), 0);
}

TEST_F(DeviceManagerTest, UnwritableSettingsKeepTheSelectionInMemory) {
    state.devices = {input("Mic", MME)};
    // A folder where the settings file belongs makes every write fail.
    std::filesystem::create_directories(get_config_path("wrenfold_config.json"));
    const auto manager = make_manager();
    // The save fails, so the call answers false and logs an error, yet the id is still kept in
    // memory.
    EXPECT_FALSE(manager->set_selected_device(0));
    EXPECT_TRUE(logs.contains(
        "[ERROR] [wrenfold.utils.device_manager] Failed to save device selection to config"));
    EXPECT_EQ(manager->get_selected_device_id(), 0);
}

// One settings file content and what load_config must leave behind in memory, in the log and on
// disk.
struct LoadCase {
    const char* title;
    const char* settings;  // nullptr: no settings file
    std::optional<int> selected;
    const char* log_line;      // nullptr: none expected
    const char* stored_after;  // nullptr: the file must stay as it was
};

TEST_F(DeviceManagerTest, LoadConfigRestoresOrClearsTheSavedDevice) {
    const LoadCase cases[] = {
        {"no settings", nullptr, std::nullopt, nullptr, nullptr},
        {"no key", R"({"hotkey": {"key": "F9"}})", std::nullopt, nullptr, nullptr},
        {"null key", R"({"device": {"selected_device_id": null}})", std::nullopt, nullptr, nullptr},
        {"listed id", R"({"device": {"selected_device_id": 4}})", 4,
         "[INFO] [wrenfold.utils.device_manager] Loaded saved device selection: 4", nullptr},
        {"vanished id", R"({"device": {"selected_device_id": 7}})", std::nullopt,
         "[WARNING] [wrenfold.utils.device_manager] Saved device 7 no longer available", "null"},
        {"text", R"({"device": {"selected_device_id": "USB Mic"}})", std::nullopt,
         "Saved device USB Mic no longer available", "null"},
    };
    // Input devices sit at ids 0, 2 and 4; ids 1 and 3 are output-only, so a saved 4 is Headset,
    // while 7 matches nothing.
    state.devices = {input("Mic", MME), input("Speakers", MME, 0), input("Line", MME),
                     input("x", MME, 0), input("Headset", MME)};
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.title);
        const auto path = get_config_path("wrenfold_config.json");
        // Each case starts from its own file, or from none when settings is nullptr.
        std::filesystem::remove(path);
        if (c.settings != nullptr) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << c.settings;
        }
        logs.clear();
        const auto manager = make_manager();
        manager->load_config();
        EXPECT_EQ(manager->get_selected_device_id(), c.selected);
        if (c.log_line != nullptr) {
            EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
        }
        // Where nothing was cleared, the file must be byte for byte what the case wrote, or still
        // absent.
        if (c.stored_after == nullptr) {
            EXPECT_EQ(std::filesystem::exists(path), c.settings != nullptr);
            if (c.settings != nullptr) {
                EXPECT_EQ(settings_text(), c.settings);
            }
        } else {
            // The "missing" fallback tells a key stored as null apart from a key that is absent.
            EXPECT_EQ(ConfigManager().get("device.selected_device_id", "missing").dump(),
                      c.stored_after);
        }
    }
}

TEST_F(DeviceManagerTest, WithoutTheAudioLibraryTheListIsEmptyAndNothingIsLost) {
    state.unloadable = true;
    std::filesystem::create_directories(get_config_path("wrenfold_config.json").parent_path());
    std::ofstream(get_config_path("wrenfold_config.json"))
        << R"({"device": {"selected_device_id": 2}})";
    const auto manager = make_manager();

    // Every enumeration fails in load(), so there is no device and no effective id.
    EXPECT_EQ(manager->get_effective_device_id(), std::nullopt);
    EXPECT_TRUE(manager->get_devices().empty());
    // Selecting fails because the device list cannot be read, not because the id is unknown.
    EXPECT_FALSE(manager->set_selected_device(0));
    EXPECT_TRUE(
        logs.contains("[ERROR] [wrenfold.utils.device_manager] Failed to enumerate devices: "
                      "PortAudio is required for device enumeration"));

    // A missing library is no proof that the saved device is gone: the choice stays stored.
    manager->load_config();
    EXPECT_TRUE(
        logs.contains("[ERROR] [wrenfold.utils.device_manager] Failed to load device config: "
                      "PortAudio is required for device enumeration"));
    // The stored id 2 stays, because load_config logs the failure instead of clearing the choice.
    EXPECT_EQ(ConfigManager().get("device.selected_device_id"), Json(2));

    // Each enumeration tries to load again.
    state.unloadable = false;
    state.devices = {input("Mic", MME), input("Line", MME), input("Headset", MME)};
    const int loads = state.loads;
    // With the library loadable and id 2 listed again, the next load_config loads once more and
    // restores the stored choice.
    manager->load_config();
    EXPECT_GT(state.loads, loads);
    EXPECT_EQ(manager->get_selected_device_id(), 2);
}

}  // namespace
}  // namespace wrenfold
