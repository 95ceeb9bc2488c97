/*
 * Builds the input-device catalogue from a pluggable device source, which is PortAudio unless one
 * is injected. _refresh loads the source, keeps only devices with input channels, and normalises
 * names so that one device seen through several host APIs collapses to one entry. That entry is
 * the best-scored one, and entries are ordered by score. The result is cached in _devices.
 * Selection is kept as a device index in memory and under one settings key. load_config resolves
 * the saved value against an enumeration that throws when the library cannot load, so an
 * unavailable library never erases the saved choice.
 */
#include "dictation/device_manager.h"

#include <portaudio.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "dictation/portaudio_library.h"
#include "dictation/unicode_text.h"
#include "foundation/config_manager.h"
#include "foundation/logger_service.h"

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("utils.device_manager");
    return logger;
}

constexpr std::string_view SELECTED_DEVICE_KEY = "device.selected_device_id";

// Decodes one UTF-8 sequence at `i`; a malformed byte counts as one character of its own.
char32_t next_code_point(std::string_view text, std::size_t i, std::size_t* length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte sets the sequence length: 0xC3 >> 5 is 0x6, giving 2, and 0xF0 >> 3 is 0x1E,
    // giving 4. Continuation bytes and 0xF8 and above give 0.
    std::size_t n = byte < 0x80           ? 1
                    : (byte >> 5) == 0x6  ? 2
                    : (byte >> 4) == 0xE  ? 3
                    : (byte >> 3) == 0x1E ? 4
                                          : 0;
    if (n == 0 || i + n > text.size()) {
        *length = 1;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits, for example 0xFF >> 3 = 0x1F for n = 2. For é
    // (C3 A9) this gives (3 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? byte : byte & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(text[i + k]);
        if ((cont & 0xC0) != 0x80) {
            *length = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    *length = n;
    return cp;
}

// Scores add up, so the default device on MME scores 150 and a non-default WASAPI device scores
// 20. "Sound Mapper" and "Primary" are matched in the unnormalised name.
int priority_score(const AudioDevice& device, const std::string& raw_name) {
    int score = 0;
    if (device.is_default) score += 100;
    if (device.hostapi_name.find("MME") != std::string::npos) score += 50;
    if (device.hostapi_name.find("DirectSound") != std::string::npos) score += 40;
    if (raw_name.find("Sound Mapper") != std::string::npos ||
        raw_name.find("Primary") != std::string::npos)
        score += 30;
    if (device.hostapi_name.find("WASAPI") != std::string::npos) score += 20;
    return score;
}

std::optional<AudioDevice> find_device(const std::vector<AudioDevice>& devices,
                                       std::optional<int> device_id) {
    if (!device_id) return std::nullopt;
    for (const AudioDevice& device : devices)
        if (device.device_id == *device_id) return device;
    return std::nullopt;
}

// A saved id as a device index; a value of any other kind names no device.
std::optional<int> saved_device_index(const Json& value) {
    // Only 0 through INT32 max are taken. Floats count only when whole, so 3.0 gives 3, while 3.5
    // and negative values give nullopt.
    if (value.is_number_integer()) {
        const auto number = value.get<long long>();
        if (number >= 0 && number <= 0x7FFFFFFF) return static_cast<int>(number);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (number >= 0 && number <= 0x7FFFFFFF && number == static_cast<int>(number))
            return static_cast<int>(number);
    }
    return std::nullopt;
}

// Strings appear without quotes; anything else appears as its JSON text, such as 3.5 or true.
std::string describe_saved_value(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

class PortAudioDeviceSource final : public AudioDeviceSource {
public:
    // While a stream lease is held, reload answers false and PortAudio keeps its earlier device
    // list. Any initialisation error is rethrown with an install hint.
    void load() override {
        try {
            if (!reload_portaudio_devices())
                log().debug("A recording holds the audio system: the device list is not reloaded");
        } catch (const std::exception& error) {
            throw std::runtime_error(
                std::string("The PortAudio audio library is required for device enumeration. "
                            "Please install PortAudio (libportaudio2) or reinstall Wrenfold "
                            "(initialisation failed: ") +
                error.what() + ")");
        }
    }

    std::vector<RawAudioDevice> list_devices() override {
        const PaDeviceIndex count = Pa_GetDeviceCount();
        // A negative count is a PortAudio error code, not a number of devices.
        if (count < 0) throw std::runtime_error(portaudio_error_text(count));
        std::vector<RawAudioDevice> devices;
        devices.reserve(static_cast<std::size_t>(count));
        // The position in this list is the PortAudio device index; _refresh uses it as device_id.
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info == nullptr)
                throw std::runtime_error("No information for device " + std::to_string(i));
            devices.push_back({info->name != nullptr ? info->name : "", info->hostApi,
                               info->maxInputChannels, info->defaultSampleRate});
        }
        return devices;
    }

    std::optional<int> default_input_device() override {
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice || index < 0) return std::nullopt;
        return index;
    }

    std::string hostapi_name(int hostapi) override {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(hostapi);
        if (info == nullptr || info->name == nullptr)
            throw std::runtime_error("No host API " + std::to_string(hostapi));
        return info->name;
    }
};

}  // namespace

std::unique_ptr<AudioDeviceSource> make_portaudio_device_source() {
    return std::make_unique<PortAudioDeviceSource>();
}

AudioDevice::AudioDevice(int device_id, std::string name, int hostapi, int max_input_channels,
                         double default_samplerate, bool is_default, std::string hostapi_name)
    : device_id(device_id),
      name(std::move(name)),
      hostapi(hostapi),
      max_input_channels(max_input_channels),
      default_samplerate(default_samplerate),
      is_default(is_default),
      hostapi_name(std::move(hostapi_name)) {}

std::string AudioDevice::to_string() const { return is_default ? name + " (Default)" : name; }

std::string AudioDevice::repr() const {
    return "AudioDevice(id=" + std::to_string(device_id) + ", name='" + name +
           "', channels=" + std::to_string(max_input_channels) + ")";
}

// owned_config_ is declared first, so it exists before config binds to it. When a store is passed
// in, it stays null.
DeviceManager::DeviceManager(ConfigManager* config_manager,
                             std::unique_ptr<AudioDeviceSource> source)
    : owned_config_(config_manager == nullptr ? std::make_unique<ConfigManager>() : nullptr),
      config(config_manager != nullptr ? *config_manager : *owned_config_),
      source_(source ? std::move(source) : make_portaudio_device_source()) {}

DeviceManager::~DeviceManager() = default;

// For example, "  Mic  (USB\tAudio " becomes "Mic (USB Audio)". Leading blanks are dropped because
// result is still empty, and trailing ones are never flushed.
std::string DeviceManager::_normalize_device_name(std::string_view name) {
    // Trim, collapse every run of white space to one blank, then close the parentheses that
    // some drivers cut off ("Microphone (USB Audio"). Appending after collapsing gives the
    // same text as closing first, since ")" is no white space and the text ends in none.
    std::string result;
    result.reserve(name.size());
    bool pending_blank = false;
    int open = 0;
    int close = 0;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t length = 1;
        // A malformed byte yields U+FFFD only for the white-space test. The byte itself is copied
        // unchanged, since length is 1.
        const char32_t cp = next_code_point(name, i, &length);
        if (is_unicode_white_space(cp)) {
            pending_blank = !result.empty();
        } else {
            if (pending_blank) result += ' ';
            pending_blank = false;
            result.append(name.substr(i, length));
            // Only the first byte of each code point is compared, and bytes of multi-byte
            // sequences are never '(' or ')'.
            open += name[i] == '(';
            close += name[i] == ')';
        }
        i += length;
    }
    if (open > close) result.append(static_cast<std::size_t>(open - close), ')');
    return result;
}

std::vector<AudioDevice> DeviceManager::refresh_devices() { return _refresh(false); }

std::vector<AudioDevice> DeviceManager::_refresh(bool throw_when_unloadable) {
    try {
        source_->load();
    } catch (const std::exception& error) {
        // Only a load failure can propagate. Failures while listing are always logged and answered
        // with an empty list.
        if (throw_when_unloadable) throw;
        // Without an audio library the client still runs: the list is simply empty.
        log().error(std::string("Failed to enumerate devices: ") + error.what());
        return {};
    }
    try {
        const std::vector<RawAudioDevice> raw_devices = source_->list_devices();
        std::optional<int> default_index;
        try {
            default_index = source_->default_input_device();
        } catch (const std::exception&) {
            // Without a readable default, no device gets is_default.
            default_index.reset();
        }

        struct Entry {
            AudioDevice device;
            int score;
        };
        std::vector<Entry> entries;  // in the order the names first appeared
        std::unordered_map<std::string, std::size_t> position_of_name;
        std::size_t input_devices = 0;
        for (std::size_t i = 0; i < raw_devices.size(); ++i) {
            const RawAudioDevice& raw = raw_devices[i];
            // Output-only devices are skipped but not counted in the logged total.
            if (raw.max_input_channels <= 0) continue;
            ++input_devices;
            const int index = static_cast<int>(i);
            std::string hostapi_name;
            try {
                hostapi_name = source_->hostapi_name(raw.hostapi);
            } catch (const std::exception&) {
                hostapi_name = "Unknown";
            }
            AudioDevice device(index, _normalize_device_name(raw.name), raw.hostapi,
                               raw.max_input_channels, raw.default_samplerate,
                               default_index && *default_index == index, std::move(hostapi_name));
            const int score = priority_score(device, raw.name);
            // Entries are merged by normalised name. The merged entry keeps the slot where the
            // name first appeared, and a strictly higher score replaces its contents, so ties keep
            // the earlier device.
            const auto found = position_of_name.find(device.name);
            if (found == position_of_name.end()) {
                position_of_name.emplace(device.name, entries.size());
                entries.push_back({std::move(device), score});
            } else if (score > entries[found->second].score) {
                entries[found->second] = {std::move(device), score};
            }
        }
        // Highest score comes first. The stable sort keeps the order of first appearance among
        // equal scores.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.score > b.score; });
        std::vector<AudioDevice> devices;
        devices.reserve(entries.size());
        for (Entry& entry : entries) devices.push_back(std::move(entry.device));
        // Only a completed enumeration reaches this point. An empty result leaves the cache empty,
        // so get_devices enumerates again on its next call.
        _devices = devices;
        log().info("Found " + std::to_string(devices.size()) + " input devices (filtered from " +
                   std::to_string(input_devices) + " total)");
        return devices;
    } catch (const std::exception& error) {
        log().error(std::string("Failed to enumerate devices: ") + error.what());
        return {};
    }
}

std::vector<AudioDevice> DeviceManager::get_devices() {
    // Returns a copy. While the cache is empty, every call enumerates.
    if (!_devices.empty()) return _devices;
    return refresh_devices();
}

const std::vector<AudioDevice>& DeviceManager::_devices_or_throw() {
    // A load failure propagates from here, but a listing failure still leaves an empty list.
    if (_devices.empty()) _refresh(true);
    return _devices;
}

std::optional<AudioDevice> DeviceManager::get_default_device() {
    const std::vector<AudioDevice> devices = get_devices();
    for (const AudioDevice& device : devices)
        if (device.is_default) return device;
    // Without a marked default, the highest-scored device is used.
    if (!devices.empty()) return devices.front();
    return std::nullopt;
}

std::optional<AudioDevice> DeviceManager::get_device_by_id(std::optional<int> device_id) {
    return find_device(get_devices(), device_id);
}

bool DeviceManager::set_selected_device(std::optional<int> device_id) {
    const std::optional<AudioDevice> device = get_device_by_id(device_id);
    if (!device) {
        log().warning("Device with ID " + (device_id ? std::to_string(*device_id) : "None") +
                      " not found");
        return false;
    }
    _current_device_id = device_id;
    // *device_id is present here, since a device was found for it.
    if (config.set(SELECTED_DEVICE_KEY, *device_id)) {
        log().info("Selected device: " + device->to_string());
        return true;
    }
    log().error("Failed to save device selection to config");
    return false;
}

std::optional<AudioDevice> DeviceManager::get_selected_device() {
    if (!_current_device_id) return std::nullopt;
    // The id is re-resolved against the current list on every call, so an unplugged device gives
    // nullopt while the id stays set.
    return get_device_by_id(_current_device_id);
}

std::optional<int> DeviceManager::get_selected_device_id() const { return _current_device_id; }

void DeviceManager::load_config() {
    try {
        // The legacy file is imported before the key is read, so an imported choice is seen.
        config.migrate_device_config();
        const Json saved = config.get(SELECTED_DEVICE_KEY, nullptr);
        if (saved.is_null()) return;
        // Enumerating here must not mistake a missing audio library for a vanished device:
        // that error ends the load and keeps the saved choice.
        const std::optional<int> index = saved_device_index(saved);
        if (index && find_device(_devices_or_throw(), index)) {
            _current_device_id = index;
            log().info("Loaded saved device selection: " + std::to_string(*index));
            return;
        }
        // A value that is not an index still enumerates first, so a missing library throws and
        // keeps the saved value.
        if (!index) _devices_or_throw();
        log().warning("Saved device " + describe_saved_value(saved) + " no longer available");
        // The result of clearing the key is not checked.
        config.set(SELECTED_DEVICE_KEY, nullptr);
    } catch (const std::exception& error) {
        log().error(std::string("Failed to load device config: ") + error.what());
    }
}

std::optional<int> DeviceManager::get_effective_device_id() {
    if (const auto selected = get_selected_device()) return selected->device_id;
    if (const auto fallback = get_default_device()) return fallback->device_id;
    return std::nullopt;
}

}  // namespace wrenfold
