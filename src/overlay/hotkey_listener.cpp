#include "overlay/hotkey_listener.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <vector>

#include "foundation/logger_service.h"
#include "platform/hotkey.h"
#include "platform/session.h"

namespace wrenfold {

namespace {

const Logger& log() {
    static Logger& logger = get_logger("utils.hotkey_listener");
    return logger;
}

std::string trimmed(std::string_view text) {
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// "F1".."F12" to the virtual-key codes 112..123.
std::optional<int> function_key_code(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return std::nullopt;
    int number = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (name[1] == '0' || number < 1 || number > 12) return std::nullopt;
    return 111 + number;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

HotkeyListener::HotkeyListener(Callback hotkey_callback, const std::string& hotkey_string,
                               std::shared_ptr<platform::HotkeyFacility> facility)
    : hotkey_callback_(std::move(hotkey_callback)),
      mouse_controller_(facility ? std::move(facility) : platform::create_hotkey_facility()) {
    const std::string reason = mouse_controller_->unavailable_reason();
    if (!reason.empty()) log().warning("⚠️ Global hotkeys are unavailable: " + reason);
    update_hotkey(hotkey_string);
}

HotkeyListener::~HotkeyListener() {
    stop();
    // The thread ends within one wait step once the flag is set; it reads members, so it must
    // not outlive the object.
    if (thread_.joinable()) thread_.join();
}

std::string HotkeyListener::parse_hotkey(std::string_view hotkey_string) {
    std::string text = trimmed(hotkey_string);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (const auto code = function_key_code(text)) return "<" + std::to_string(*code) + ">";

    if (text.find('+') != std::string::npos) {
        std::vector<std::string> parts;
        std::size_t begin = 0;
        while (true) {
            const std::size_t plus = text.find('+', begin);
            parts.push_back(trimmed(std::string_view(text).substr(begin, plus - begin)));
            if (plus == std::string::npos) break;
            begin = plus + 1;
        }
        const std::string& key = parts.back();
        // Every string the hotkey button produces: Ctrl, Alt, Shift (each at most once, in
        // this order) and then F1-F12, A-Z or 0-9, where a letter or digit needs Ctrl or Alt.
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MODIFIERS = {
            {{"CTRL", "<ctrl>"}, {"ALT", "<alt>"}, {"SHIFT", "<shift>"}}};
        std::string chord;
        std::size_t next_modifier = 0;
        bool modifiers_ok = true;
        for (std::size_t i = 0; i + 1 < parts.size() && modifiers_ok; ++i) {
            while (next_modifier < MODIFIERS.size() && MODIFIERS[next_modifier].first != parts[i])
                ++next_modifier;
            if (next_modifier == MODIFIERS.size()) {
                modifiers_ok = false;
                break;
            }
            chord += std::string(MODIFIERS[next_modifier++].second) + "+";
        }
        const auto key_code = function_key_code(key);
        const bool plain_key = key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]));
        // Keys are only observed, so Shift with a letter or digit would fire on every capital
        // the user types anywhere: such a string is not usable as a hotkey.
        const bool typed_character = plain_key && chord == "<shift>+";
        if (modifiers_ok && (key_code || plain_key) && !typed_character) {
            return chord + (key_code ? "<" + std::to_string(*key_code) + ">" : lowered(key));
        }
        // Ctrl or Alt with any other key part goes to the facility as it stands, which may
        // refuse it ("Ctrl+Space").
        if (parts.size() == 2 && (parts[0] == "CTRL" || parts[0] == "ALT")) {
            return (parts[0] == "CTRL" ? "<ctrl>+" : "<alt>+") + lowered(key);
        }
    }
    log().warning("Could not parse hotkey '" + text + "', falling back to F9");
    return std::string(F9_CHORD);
}

std::string HotkeyListener::hotkey_string() const {
    std::lock_guard lock(mutex_);
    return hotkey_string_;
}

std::string HotkeyListener::hotkey_config() const {
    std::lock_guard lock(mutex_);
    return hotkey_config_;
}

bool HotkeyListener::update_hotkey(const std::string& hotkey_string) {
    std::lock_guard lock(mutex_);
    try {
        _stop_listener();
        hotkey_string_ = hotkey_string;
        hotkey_config_ = parse_hotkey(hotkey_string);
        bool armed = true;
        if (alive_ && !stop_event_) armed = _start_listener();
        log().info("Updated hotkey to: " + hotkey_string);
        // A string taken but not armed must not look like success: the user would wait for
        // a hotkey that is never heard.
        return armed;
    } catch (const std::exception& error) {
        log().error("Failed to update hotkey to '" + hotkey_string + "': " + error.what());
        hotkey_string_ = "F9";
        hotkey_config_ = std::string(F9_CHORD);
        return false;
    }
}

void HotkeyListener::start() {
    if (thread_.joinable()) return;
    alive_ = true;
    thread_ = std::thread([this] { run(); });
}

void HotkeyListener::run() {
    {
        std::lock_guard lock(mutex_);
        if (!stop_event_) _start_listener();
    }
    std::unique_lock lock(stop_mutex_);
    while (!stop_changed_.wait_for(lock, std::chrono::milliseconds(100),
                                   [this] { return stop_event_.load(); })) {
    }
    alive_ = false;
}

void HotkeyListener::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stop_event_ = true;
    }
    stop_changed_.notify_all();
    std::lock_guard lock(mutex_);
    _stop_listener();
}

bool HotkeyListener::_start_listener() {
    if (listener_ && !_stop_listener()) {
        // The old listener could not be stopped: never arm a second one beside it.
        log().error("Failed to start hotkey listener: the previous listener is still armed");
        return false;
    }
    std::string error;
    auto listener = mouse_controller_->build_listener(
        hotkey_config_, [this] { on_activate(); }, error);
    if (!listener) {
        log().error("Failed to start hotkey listener: " + error);
        return false;
    }
    listener_ = std::move(listener);
    if (!listener_->start(error)) {
        log().error("Failed to start hotkey listener: " + error);
        return false;
    }
    log().debug("Started hotkey listener for: " + hotkey_string_);
    return true;
}

bool HotkeyListener::_stop_listener() {
    if (!listener_) return true;
    std::string error;
    if (!listener_->stop(error)) {
        log().error("Error stopping hotkey listener: " + error);
        return false;
    }
    listener_.reset();
    log().debug("Stopped hotkey listener");
    return true;
}

void HotkeyListener::on_activate() {
    if (!hotkey_callback_) return;
    const auto position = mouse_controller_->pointer_position();
    const platform::PointerPosition where = position.value_or(platform::PointerPosition{});
    hotkey_callback_(where.x, where.y);
}

}  // namespace wrenfold
