// The recorder and the device catalogue on real PortAudio, fed by an ALSA file PCM.
#include "dictation/sound_recorder.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "alsa_file_input.h"
#include "dictation/device_manager.h"
#include "dictation/portaudio_library.h"
#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace wrenfold {
namespace {

using testing::AlsaFileInput;
using testing::LogCapture;
using testing::poll_until;
using namespace std::chrono_literals;

// Fixture over real PortAudio: a single file input, made once for the suite, feeds every recorder;
// each test also sets override_packaged_run and captures the log.
class RecorderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        input = new AlsaFileInput(testing::scratch_dir("audio"),
                                  "Testing the Wrenfold dictation recorder");
        input->select();  // before PortAudio is initialised in this process
    }
    static void TearDownTestSuite() {
        // The suite owns the input through a raw static pointer, deleted and cleared once every
        // test in the suite has run.
        delete input;
        input = nullptr;
    }
    void SetUp() override { override_packaged_run(true); }
    void TearDown() override { override_packaged_run(std::nullopt); }

    // The file PCM's index, from the device catalogue.
    static int file_device() {
        // A fresh manager is built on each call, and its listing is searched by name for the file
        // PCM.
        ConfigManager config;
        DeviceManager manager(&config);
        for (const AudioDevice& device : manager.get_devices())
            if (device.name == testing::FILE_INPUT_PCM) return device.device_id;
        // The failure is recorded and -1 returned, so the calling test still runs to its end.
        ADD_FAILURE() << "the file input is not listed";
        return -1;
    }

    // Starts, waits until the whole file has arrived, collects.
    static std::optional<std::pair<std::string, double>> record_file(StreamingRecorder& recorder) {
        EXPECT_TRUE(recorder.start_recording());
        EXPECT_TRUE(
            poll_until([&] { return recorder.captured_frames() >= input->samples().size(); }, 20s));
        return recorder.get_audio_data();
    }

    static void expect_file_audio(const std::optional<std::pair<std::string, double>>& audio) {
        ASSERT_TRUE(audio);
        const auto& [bytes, duration] = *audio;
        // The capture may be longer than the file, since the stream keeps delivering until it is
        // stopped.
        ASSERT_GE(bytes.size(), input->bytes().size());
        // The file device repeats stale data after the end of the file: compare the file's part.
        EXPECT_TRUE(bytes.compare(0, input->bytes().size(), input->bytes()) == 0)
            << "the captured samples differ from the file's";
        // Duration is derived from the bytes as 16-bit mono at 16000 Hz: 64000 bytes are 32000
        // frames, 2.0 s.
        EXPECT_EQ(duration, static_cast<double>(bytes.size() / 2) / 16000.0);
    }

    static AlsaFileInput* input;
    LogCapture logs;
};

AlsaFileInput* RecorderTest::input = nullptr;

TEST_F(RecorderTest, CatalogueListsTheFileInputAndTheDefault) {
    ConfigManager config;
    DeviceManager manager(&config);
    const std::vector<AudioDevice> devices = manager.refresh_devices();
    // The selected configuration yields exactly these two inputs.
    ASSERT_EQ(devices.size(), 2u);
    // The ALSA "default" PCM is PortAudio's default input: it comes first.
    EXPECT_EQ(devices[0].to_string(), "default (Default)");
    EXPECT_EQ(devices[1].to_string(), testing::FILE_INPUT_PCM);
    for (const AudioDevice& device : devices) {
        EXPECT_EQ(device.hostapi_name, "ALSA");
        EXPECT_GT(device.max_input_channels, 0);
        EXPECT_GT(device.default_samplerate, 0.0);
    }
    // With nothing selected the effective device is the first, default entry; once the file PCM is
    // selected it takes over.
    EXPECT_EQ(manager.get_effective_device_id(), devices[0].device_id);
    EXPECT_TRUE(manager.set_selected_device(devices[1].device_id));
    EXPECT_EQ(manager.get_effective_device_id(), devices[1].device_id);
}

// ALSA keeps the configuration it parsed for PortAudio's device probe, and every plugin library
// the probe loaded, unless it is told to let go; a recording reads the configuration again.
TEST_F(RecorderTest, TheDeviceProbeLeavesNoAlsaConfigurationLoaded) {
    // Probes the devices again, then checks that ALSA's global configuration tree has been
    // released; the recording after it shows the configuration is read again when a stream opens.
    ASSERT_TRUE(reload_portaudio_devices());
    EXPECT_EQ(snd_config, nullptr);
    StreamingRecorder recorder(16000, 1, file_device());
    expect_file_audio(record_file(recorder));
}

TEST_F(RecorderTest, CapturesTheFileExactlyAgainAndAgain) {
    StreamingRecorder recorder(16000, 1, file_device());
    expect_file_audio(record_file(recorder));
    EXPECT_TRUE(
        logs.contains("[INFO] [wrenfold.utils.sound_recorder] ✅ StreamingRecorder: Started "
                      "(sample_rate=16000, channels=1)"));
    // Fetching the audio has stopped the stream, so the recorder is idle again.
    EXPECT_FALSE(recorder.is_active());
    EXPECT_FALSE(recorder.get_audio_data()) << "a collected recording is handed out once";

    // A new recording opens a new stream, which reads the file from its start again.
    expect_file_audio(record_file(recorder));
}

TEST_F(RecorderTest, WithoutADeviceRecordsTheDefaultInput) {
    // No device given: the recorder opens PortAudio's default input, which under this
    // configuration delivers the same file.
    StreamingRecorder recorder;
    EXPECT_FALSE(recorder.device);
    expect_file_audio(record_file(recorder));
}

TEST_F(RecorderTest, SecondStartLeavesTheRecordingRunning) {
    StreamingRecorder recorder(16000, 1, file_device());
    ASSERT_TRUE(recorder.start_recording());
    // The second start is refused with a warning, but the first stream goes on and still delivers
    // the whole file.
    EXPECT_FALSE(recorder.start_recording());
    EXPECT_TRUE(logs.contains(
        "[WARNING] [wrenfold.utils.sound_recorder] Recording is already in progress"));
    EXPECT_TRUE(recorder.is_active());
    ASSERT_TRUE(
        poll_until([&] { return recorder.captured_frames() >= input->samples().size(); }, 20s));
    expect_file_audio(recorder.get_audio_data());
}

TEST_F(RecorderTest, CallbackCountsKeptBlocksEveryFiveHundred) {
    StreamingRecorder recorder(16000, 1, file_device());
    ASSERT_TRUE(recorder.start_recording());
    ASSERT_TRUE(
        poll_until([&] { return logs.contains("🎤 Audio callback: 1000 frames captured"); }, 20s));
    recorder.get_audio_data();
    EXPECT_EQ(
        logs.count("[DEBUG] [wrenfold.utils.sound_recorder] 🎤 Audio callback: 500 frames captured"),
        1u);
    EXPECT_EQ(logs.count("🎤 Audio callback: 1000 frames captured"), 1u);
    EXPECT_FALSE(logs.contains("🎤 Audio callback: 501 frames captured"));
}

TEST_F(RecorderTest, CleanupDropsTheRecordingAndTheRecorderStaysUsable) {
    StreamingRecorder recorder(16000, 1, file_device());
    // Cleanup on an idle recorder leaves it able to start.
    recorder.cleanup();  // idle: nothing to do
    ASSERT_TRUE(recorder.start_recording());
    ASSERT_TRUE(poll_until([&] { return recorder.captured_frames() > 0; }, 20s));
    // Cleanup mid-recording stops the stream and drops the capture: the frame count returns to 0
    // and nothing is left to fetch.
    recorder.cleanup();
    EXPECT_FALSE(recorder.is_active());
    EXPECT_EQ(recorder.captured_frames(), 0u);
    EXPECT_FALSE(recorder.get_audio_data());
    expect_file_audio(record_file(recorder));

    // Dropped while recording: the stream goes with it, so no callback reaches a dead recorder.
    {
        StreamingRecorder dropped(16000, 1, file_device());
        ASSERT_TRUE(dropped.start_recording());
        ASSERT_TRUE(poll_until([&] { return dropped.captured_frames() > 0; }, 20s));
    }
    // The shared recorder still reads the whole file after the other recorder's stream went away.
    expect_file_audio(record_file(recorder));
}

TEST_F(RecorderTest, UnknownDeviceFailsToStart) {
    // 999 names no device in this two-device configuration, so opening fails with PortAudio's
    // invalid-device message.
    StreamingRecorder recorder(16000, 1, 999);
    EXPECT_FALSE(recorder.start_recording());
    EXPECT_TRUE(logs.contains(
        "[ERROR] [wrenfold.utils.sound_recorder] Failed to start recording: Invalid device"));
    EXPECT_FALSE(recorder.is_active());
    EXPECT_FALSE(recorder.get_audio_data());
}

TEST_F(RecorderTest, FormatTheDeviceRefusesFailsToStart) {
    // 300 input channels is a format the file PCM refuses; only the message prefix is checked, and
    // a fresh recorder on the same device then records the file.
    StreamingRecorder refused(16000, 300, file_device());
    EXPECT_FALSE(refused.start_recording());
    EXPECT_TRUE(logs.contains("Failed to start recording: "));
    EXPECT_FALSE(refused.is_active());
    StreamingRecorder recorder(16000, 1, file_device());
    expect_file_audio(record_file(recorder));
}

TEST_F(RecorderTest, StopRecordingSavesTheWavFileOnlyWhenAsked) {
    StreamingRecorder recorder(16000, 1, file_device(), true);
    // Stopping before any start returns no path and warns.
    EXPECT_FALSE(recorder.stop_recording());
    EXPECT_TRUE(
        logs.contains("[WARNING] [wrenfold.utils.sound_recorder] No recording in progress"));

    ASSERT_TRUE(recorder.start_recording());
    ASSERT_TRUE(poll_until([&] { return recorder.captured_frames() > 0; }, 20s));
    // stop_recording(false) stops the stream without writing a file, so no path comes back.
    EXPECT_FALSE(recorder.stop_recording(false));
    EXPECT_TRUE(logs.contains("🎤 StreamingRecorder: Recording stopped (not saved to disk)"));

    // The WAV goes to a fixed name in the recordings directory, the recordings folder beside the
    // program root.
    const auto expected_path = get_recordings_dir() / "current_recording.wav";
    EXPECT_EQ(
        expected_path.parent_path(),
        std::filesystem::weakly_canonical(get_program_root_dir().parent_path() / "recordings"));
    ASSERT_TRUE(recorder.start_recording());
    ASSERT_TRUE(
        poll_until([&] { return recorder.captured_frames() >= input->samples().size(); }, 20s));
    const auto path = recorder.stop_recording();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, expected_path);
    EXPECT_FALSE(recorder.is_active());

    std::ifstream in(*path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(*path);
    // Strictly larger than the 44-byte header plus the file, since the capture runs on past the
    // file's end before the stop.
    ASSERT_GT(file.size(), 44u + input->bytes().size());
    const std::string data = file.substr(44);
    // The header is compared with the helper's own output for the data length actually written.
    EXPECT_EQ(file.substr(0, 44),
              wav_header_int16(static_cast<std::uint32_t>(data.size()), 16000, 1));
    EXPECT_TRUE(data.compare(0, input->bytes().size(), input->bytes()) == 0);
    EXPECT_TRUE(logs.contains("✅ StreamingRecorder: Recording saved to: " + path->string() +
                              " (duration: "));
    // The shape is logged as (frames, channels), with frames being the data bytes over 2 for
    // 16-bit mono.
    EXPECT_TRUE(logs.contains("🎤 StreamingRecorder: Concatenated recording shape: (" +
                              std::to_string(data.size() / 2) + ", 1)"));
}

// PortAudio cannot be initialised at all (a broken ALSA configuration makes Pa_Initialize fail
// for real): the client goes on without audio, and recovers once the audio system is usable.
class NoAudioTest : public ::testing::Test {
protected:
    // The broken configuration is written and selected in SetUp, before any manager or recorder in
    // the test touches PortAudio.
    void SetUp() override {
        override_packaged_run(true);
        dir = testing::scratch_dir("no-audio");
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "broken.conf") << "pcm.broken {{{\n";
        AlsaFileInput::select_alsa_config(dir / "broken.conf");
    }
    void TearDown() override { override_packaged_run(std::nullopt); }

    std::filesystem::path dir;
    LogCapture logs;
};

TEST_F(NoAudioTest, NothingFailsAndTheNextStartRetries) {
    ConfigManager config;
    // A saved device choice exists before the manager is built, to show that a failing audio
    // system leaves it in place.
    ASSERT_TRUE(config.set("device.selected_device_id", 1));
    DeviceManager manager(&config);
    // With no audio system the catalogue is empty and there is no effective device, and neither
    // call throws.
    EXPECT_TRUE(manager.refresh_devices().empty());
    EXPECT_FALSE(manager.get_effective_device_id());
    // load_config logs its failure and leaves the stored id untouched.
    manager.load_config();
    EXPECT_TRUE(logs.contains("Failed to load device config: "));
    EXPECT_EQ(config.get("device.selected_device_id"), Json(1)) << "the saved choice survives";

    StreamingRecorder recorder;
    // Each recorder call below fails or does nothing without throwing, starting with the start
    // that reports missing audio dependencies.
    EXPECT_FALSE(recorder.start_recording());
    EXPECT_TRUE(
        logs.contains("[ERROR] [wrenfold.utils.sound_recorder] Failed to start recording: "
                      "Audio dependencies are missing."));
    EXPECT_FALSE(recorder.is_active());
    EXPECT_FALSE(recorder.get_audio_data());
    EXPECT_FALSE(recorder.stop_recording());
    recorder.cleanup();

    // The audio system comes back: the same objects work.
    AlsaFileInput input(dir / "audio", "Back again");
    // Selecting a working configuration is enough: the same manager lists two devices on its next
    // refresh and the same recorder starts.
    input.select();
    EXPECT_EQ(manager.refresh_devices().size(), 2u);
    ASSERT_TRUE(recorder.start_recording());
    ASSERT_TRUE(
        poll_until([&] { return recorder.captured_frames() >= input.samples().size(); }, 20s));
    const auto audio = recorder.get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->first.compare(0, input.bytes().size(), input.bytes()) == 0);
}

TEST(WavHeaderTest, CanonicalPcmHeader) {
    // 64000 data bytes are 2 s of 16-bit mono at 16000 Hz; the whole header is checked byte for
    // byte against the table.
    const std::string header = wav_header_int16(64000, 16000, 1);
    ASSERT_EQ(header.size(), 44u);
    const unsigned char expected[44] = {
        'R',  'I',  'F', 'F', 0x24, 0xFA, 0x00, 0x00, 'W', 'A', 'V', 'E',  // RIFF, 36 + 64000
        'f',  'm',  't', ' ', 16,   0,    0,    0,    1,   0,   1,   0,    // PCM, mono
        0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,    0,    2,   0,   16,  0,    // 16000 Hz, 32000 B/s
        'd',  'a',  't', 'a', 0x00, 0xFA, 0x00, 0x00};
    EXPECT_EQ(header, std::string(reinterpret_cast<const char*>(expected), 44));
    // For stereo at 44100 Hz only offsets 22 to 35 are compared: channels, sample rate, byte rate,
    // block align and bits per sample.
    EXPECT_EQ(wav_header_int16(0, 44100, 2).substr(22, 14),
              std::string("\x02\x00\x44\xAC\x00\x00\x10\xB1\x02\x00\x04\x00\x10\x00", 14));
}

TEST(RecorderHelpersTest, StatusTextAndFileName) {
    // The status is a flag set: 0 gives an empty string, and 3, holding the overflow flag 2 and
    // one more, lists both, overflow first.
    EXPECT_EQ(describe_input_status(0), "");
    EXPECT_EQ(describe_input_status(2), "input overflow");
    EXPECT_EQ(describe_input_status(3), "input overflow, input underflow");
    const std::string name = generate_recording_filename("take");
    // Only the shape is checked: the prefix and underscore, eight characters, an underscore at 13,
    // six characters and .wav from 20, so whatever fills the middle does not matter.
    ASSERT_EQ(name.size(), std::string("take_20250302_090507.wav").size());
    EXPECT_EQ(name.substr(0, 5), "take_");
    EXPECT_EQ(name.substr(13, 1), "_");
    EXPECT_EQ(name.substr(20), ".wav");
    EXPECT_EQ(generate_recording_filename().substr(0, 4), "rec_");
}

}  // namespace
}  // namespace wrenfold
