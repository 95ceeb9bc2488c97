// The legacy ".device_config.json" beside the program is imported by DeviceManager::load_config.
// This program runs from a folder of its own, so no other test sees its legacy file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "dictation/device_manager.h"
#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "support/log_capture.h"

namespace wrenfold {
namespace {

class TwoDevices final : public AudioDeviceSource {
public:
    void load() override {}
    std::vector<RawAudioDevice> list_devices() override {
        return {{"Mic", 0, 1, 16000.0}, {"Headset", 0, 1, 16000.0}};
    }
    std::optional<int> default_input_device() override { return 0; }
    std::string hostapi_name(int) override { return "MME"; }
};

TEST(DeviceLegacyConfigTest, LoadConfigImportsTheLegacyFileOnce) {
    override_packaged_run(true);  // the program's folder is this executable's
    testing::LogCapture logs;
    const auto legacy = get_program_root_dir() / ".device_config.json";
    const auto backup = get_program_root_dir() / ".device_config.json.backup";
    std::filesystem::remove(backup);
    std::ofstream(legacy) << R"({"selected_device_id": 1})";

    ConfigManager config;
    DeviceManager manager(&config, std::make_unique<TwoDevices>());
    manager.load_config();
    EXPECT_EQ(manager.get_selected_device_id(), 1);
    EXPECT_EQ(ConfigManager().get("device.selected_device_id"), Json(1));
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(std::filesystem::exists(backup));
    EXPECT_TRUE(logs.contains("Loaded saved device selection: 1"));
    std::filesystem::remove(backup);
    override_packaged_run(std::nullopt);
}

}  // namespace
}  // namespace wrenfold
