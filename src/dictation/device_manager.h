#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold {

class ConfigManager;

// One input device of the audio system. Its text form is what the device list shows.
struct AudioDevice {
    AudioDevice(int device_id, std::string name, int hostapi, int max_input_channels,
                double default_samplerate, bool is_default = false, std::string hostapi_name = {});

    // "Name" or "Name (Default)".
    std::string to_string() const;
    // "AudioDevice(id=3, name='Name', channels=2)", for diagnostics.
    std::string repr() const;

    int device_id;     // PortAudio device index
    std::string name;  // normalised
    int hostapi;
    int max_input_channels;
    double default_samplerate;
    bool is_default;
    std::string hostapi_name;
};

// A device as the audio system reports it, before normalising and merging.
struct RawAudioDevice {
    std::string name;
    int hostapi = 0;
    int max_input_channels = 0;
    double default_samplerate = 0.0;
};

// Where the catalogue reads the machine's devices: PortAudio in the client; tests pass a table.
class AudioDeviceSource {
public:
    virtual ~AudioDeviceSource() = default;
    // Loads the audio library, or loads it afresh so that the device list is current (where
    // nothing else uses it at the moment). Throws std::runtime_error when it cannot; the next
    // call retries.
    virtual void load() = 0;
    // Every device, in index order. Throws on failure.
    virtual std::vector<RawAudioDevice> list_devices() = 0;
    // The default input device's index; nullopt (or a throw) when there is none.
    virtual std::optional<int> default_input_device() = 0;
    // The name of a host API. Throws when it cannot be read.
    virtual std::string hostapi_name(int hostapi) = 0;
};

std::unique_ptr<AudioDeviceSource> make_portaudio_device_source();

// The catalogue of input devices: enumerates them, merges the entries one device gets from
// several host APIs (their names differ only in spacing or a missing parenthesis), orders them
// with the system default and the friendliest host APIs first, and keeps the user's choice in
// memory and under "device.selected_device_id". GUI thread only.
//
// When the audio library cannot be loaded the catalogue answers an empty list (logged) rather
// than failing, so the client still starts without audio.
class DeviceManager {
    // First, so it exists before `config` refers to it.
    std::unique_ptr<ConfigManager> owned_config_;

public:
    // Without a settings store, makes its own on the default settings file. Reads nothing yet.
    explicit DeviceManager(ConfigManager* config_manager = nullptr,
                           std::unique_ptr<AudioDeviceSource> source = nullptr);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Enumerates afresh, with devices plugged in or removed since the last call, unless a
    // recording holds the audio system; a successful enumeration replaces the cache. Empty on
    // failure.
    std::vector<AudioDevice> refresh_devices();
    // The cache, enumerating while it is empty.
    std::vector<AudioDevice> get_devices();
    std::optional<AudioDevice> get_default_device();
    std::optional<AudioDevice> get_device_by_id(std::optional<int> device_id);
    // Selects a listed device and stores it; false when it is not listed or the store failed
    // (the selection in memory changes all the same in that case).
    bool set_selected_device(std::optional<int> device_id);
    std::optional<AudioDevice> get_selected_device();
    std::optional<int> get_selected_device_id() const;
    // Imports the legacy device file, then loads the saved choice. Never throws.
    void load_config();
    // The selected device, else the default, else the first listed; nullopt without devices.
    std::optional<int> get_effective_device_id();

    static std::string _normalize_device_name(std::string_view name);

    ConfigManager& config;

private:
    std::vector<AudioDevice> _refresh(bool throw_when_unloadable);
    const std::vector<AudioDevice>& _devices_or_throw();

    std::unique_ptr<AudioDeviceSource> source_;
    std::optional<int> _current_device_id;
    std::vector<AudioDevice> _devices;
};

}  // namespace wrenfold
