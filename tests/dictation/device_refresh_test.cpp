// Devices that come and go: the ALSA configuration gains and loses a file input between two
// refreshes of the catalogue, with PortAudio reading it for real.
#include <gtest/gtest.h>

#include <chrono>

#include "alsa_file_input.h"
#include "dictation/device_manager.h"
#include "dictation/sound_recorder.h"
#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace wrenfold {
namespace {

using testing::AlsaFileInput;
using testing::FILE_INPUT_PCM;
using testing::LogCapture;
using testing::poll_until;
using namespace std::chrono_literals;

// Name of the extra PCM that write_config adds to the ALSA configuration to play a plugged-in
// device; refreshes list it after the file input.
constexpr const char* PLUGGED_IN = "dictusb";

// Reduces a catalogue to its names in catalogue order, so a whole listing, order included, is
// compared in one EXPECT_EQ.
std::vector<std::string> names(const std::vector<AudioDevice>& devices) {
    std::vector<std::string> result;
    for (const AudioDevice& device : devices) result.push_back(device.name);
    return result;
}

class DeviceRefreshTest : public ::testing::Test {
protected:
    // The file input is selected before any test body builds a DeviceManager, so the first refresh
    // already sees the default and the file PCM; override_packaged_run is set back to std::nullopt
    // in TearDown.
    void SetUp() override {
        override_packaged_run(true);
        input = std::make_unique<AlsaFileInput>(testing::scratch_dir("hotplug"), "Plugged in");
        input->select();
    }
    void TearDown() override { override_packaged_run(std::nullopt); }

    std::unique_ptr<AlsaFileInput> input;
    LogCapture logs;
};

TEST_F(DeviceRefreshTest, ARefreshListsDevicesAddedAndRemovedSinceTheLastOne) {
    ConfigManager config;
    DeviceManager manager(&config);
    const std::vector<std::string> before = {"default", FILE_INPUT_PCM};
    EXPECT_EQ(names(manager.refresh_devices()), before);

    // Only the configuration changes here; nothing tells the manager, so it learns of the new PCM
    // at its next refresh.
    input->write_config({FILE_INPUT_PCM, PLUGGED_IN});
    EXPECT_EQ(names(manager.get_devices()), before);  // the cache until the next refresh
    EXPECT_EQ(names(manager.refresh_devices()),
              (std::vector<std::string>{"default", FILE_INPUT_PCM, PLUGGED_IN}));

    // Writing the file input alone plays the unplug: the next refresh drops the PCM and gives back
    // the starting list.
    input->write_config({FILE_INPUT_PCM});
    EXPECT_EQ(names(manager.refresh_devices()), before);
}

TEST_F(DeviceRefreshTest, AnOpenStreamKeepsTheAudioSystemUntilItCloses) {
    ConfigManager config;
    DeviceManager manager(&config);
    // The assertion below fixes index 1 as the file PCM, so the recorder opens its stream on the
    // file input.
    const std::vector<AudioDevice> devices = manager.refresh_devices();
    ASSERT_EQ(names(devices), (std::vector<std::string>{"default", FILE_INPUT_PCM}));

    StreamingRecorder recorder(16000, 1, devices[1].device_id);
    ASSERT_TRUE(recorder.start_recording());
    input->write_config({FILE_INPUT_PCM, PLUGGED_IN});
    // Re-initialising now would close the recorder's stream under it.
    EXPECT_EQ(names(manager.refresh_devices()), names(devices));
    // The refusal is logged, and the list handed back is the one read before the configuration
    // changed.
    EXPECT_TRUE(logs.contains("the device list is not reloaded"));
    // Waiting for every sample of the file shows the stream kept running through the refused
    // refresh.
    ASSERT_TRUE(
        poll_until([&] { return recorder.captured_frames() >= input->samples().size(); }, 20s));
    const auto audio = recorder.get_audio_data();
    ASSERT_TRUE(audio);
    // Only the file's length is compared, since the file device keeps delivering data after the
    // file ends.
    EXPECT_TRUE(audio->first.compare(0, input->bytes().size(), input->bytes()) == 0);

    // Closed: the next refresh catches up, and the recorder records again.
    EXPECT_EQ(names(manager.refresh_devices()),
              (std::vector<std::string>{"default", FILE_INPUT_PCM, PLUGGED_IN}));
    // This start opens a new stream on the audio system that the previous refresh re-initialised.
    ASSERT_TRUE(recorder.start_recording());
    ASSERT_TRUE(
        poll_until([&] { return recorder.captured_frames() >= input->samples().size(); }, 20s));
    EXPECT_TRUE(recorder.get_audio_data());
}

}  // namespace
}  // namespace wrenfold
