// Keeps one keyboard listener of the global-hotkey facility armed with the chord of the
// current hotkey string and hands each press, with the pointer position, to a callback.
// The callback runs on the keyboard listener's own thread, never on the caller's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace wrenfold {

namespace platform {
class HotkeyFacility;
class KeyboardListener;
}  // namespace platform

class HotkeyListener {
public:
    using Callback = std::function<void(int x, int y)>;

    // The chord F9 falls back to (virtual-key code 120).
    static constexpr std::string_view F9_CHORD = "<120>";

    // `facility` empty: the native one of this build.
    explicit HotkeyListener(Callback hotkey_callback, const std::string& hotkey_string = "F9",
                            std::shared_ptr<platform::HotkeyFacility> facility = nullptr);
    ~HotkeyListener();
    HotkeyListener(const HotkeyListener&) = delete;
    HotkeyListener& operator=(const HotkeyListener&) = delete;

    // Starts the hotkey thread, which arms the chord and then waits on the stop flag. Once.
    void start();
    // True when the string was taken and, while running, its chord is armed.
    bool update_hotkey(const std::string& hotkey_string);
    // Sets the stop flag and disarms the chord; does not wait for the hotkey thread.
    void stop();
    // Called by the keyboard listener on its own thread at each press of the chord.
    void on_activate();

    bool is_alive() const { return alive_; }
    std::string hotkey_string() const;
    std::string hotkey_config() const;  // the chord text now configured

    // The chord text for a hotkey string; logs the fallback warning for a string it does
    // not understand and answers F9's chord.
    static std::string parse_hotkey(std::string_view hotkey_string);

private:
    void run();
    bool _start_listener();  // with mutex_ held
    bool _stop_listener();   // with mutex_ held

    Callback hotkey_callback_;
    std::shared_ptr<platform::HotkeyFacility> mouse_controller_;  // also the keyboard facility
    std::unique_ptr<platform::KeyboardListener> listener_;
    mutable std::mutex mutex_;
    std::string hotkey_string_;
    std::string hotkey_config_;

    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    std::atomic<bool> stop_event_{false};
    std::atomic<bool> alive_{false};
    std::thread thread_;
};

}  // namespace wrenfold
