// WH_KEYBOARD_LL on a thread of its own with a message loop. Windows calls a low-level hook
// on the thread that installed it, through that thread's message loop, and silently removes a
// hook that takes too long; so the hook procedure only updates the key state and posts a
// message, and the handler runs from the loop afterwards, on the same thread.
#include "platform/win32/win32_hotkey.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/chord_tracker.h"
#include "platform/win32/win32_errors.h"
#include "platform/win32/win32_typing.h"

namespace wrenfold::platform {

namespace {

// A message id from the application range, private to the hook thread: record() posts it and run()
// reacts to it.
constexpr UINT WM_HOTKEY_ACTIVATED = WM_APP + 1;

// The numeric code is appended, so the text still carries it when the system has no message for
// the code.
std::string windows_error_text(DWORD code) {
    return system_message(code) + " (error " + std::to_string(code) + ")";
}

class Win32KeyboardListener;
// The hook procedure is static and Windows passes it no context, so run() stores its listener
// here. Windows calls the procedure on that same thread, so each hook thread sees only its own
// listener.
thread_local Win32KeyboardListener* hook_owner = nullptr;

class Win32KeyboardListener final : public KeyboardListener {
public:
    // `main_key` is already a virtual key; make_win32_keyboard_listener has resolved any character
    // chord to one.
    Win32KeyboardListener(const HotkeyChord& chord, std::uint32_t main_key,
                          std::function<void()> handler,
                          std::function<void(const RawKeyEvent&)> raw_observer)
        : tracker_(chord.modifiers),
          main_key_(main_key),
          handler_(std::move(handler)),
          raw_observer_(std::move(raw_observer)) {}

    // Stops the hook thread before the members that record() and the handler use are destroyed.
    // The destructor has nowhere to report an error, so it drops it.
    ~Win32KeyboardListener() override {
        std::string ignored;
        stop(ignored);
    }

    // `started_` also refuses a second start after stop(), when the thread is no longer joinable.
    // Waiting for run() to report means a true result comes only once the hook is installed.
    bool start(std::string& error) override {
        if (thread_.joinable() || started_) {
            error = "keyboard listener already started";
            return false;
        }
        started_ = true;
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        // The predicate covers both a spurious wakeup and a report that was made before this wait
        // began.
        ready_.wait(lock, [this] { return state_ != State::STARTING; });
        if (state_ == State::FAILED) {
            error = start_error_;
            // When the state is FAILED, run() has already returned. The lock is released first so
            // the join never waits while holding the mutex.
            lock.unlock();
            thread_.join();
            return false;
        }
        return true;
    }

    // Returns true when the listener never started or has already stopped. Calling it from the
    // hook thread (for example, from the handler) is refused, because join() would then wait on
    // itself.
    bool stop(std::string& error) override {
        if (!thread_.joinable()) return true;
        if (std::this_thread::get_id() == thread_.get_id()) {
            error = "a keyboard listener cannot be stopped from its own thread";
            return false;
        }
        // This is set before WM_QUIT is posted, so a hotkey message still in the queue is not
        // handled on the way out.
        stopping_ = true;
        // `thread_id_` was set by run() before start() returned. WM_QUIT makes GetMessageW return
        // 0, which ends the loop.
        if (!PostThreadMessageW(thread_id_, WM_QUIT, 0, 0)) {
            error = "could not signal the hook thread: " + windows_error_text(GetLastError());
            return false;
        }
        thread_.join();
        return true;
    }

private:
    enum class State { STARTING, RUNNING, FAILED };

    // Only HC_ACTION calls carry a key event, and for them `lparam` points to a KBDLLHOOKSTRUCT.
    // Every event is passed on through CallNextHookEx, so no key is ever held back from other
    // applications.
    static LRESULT CALLBACK hook_procedure(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION && hook_owner)
            hook_owner->record(wparam, *reinterpret_cast<KBDLLHOOKSTRUCT*>(lparam));
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    // Runs inside the hook, so it only updates the tracker and posts a message. WM_KEYUP and
    // WM_SYSKEYUP count as releases.
    void record(WPARAM message, const KBDLLHOOKSTRUCT& info) {
        const bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        if (raw_observer_)
            raw_observer_({info.vkCode, pressed, (info.flags & LLKHF_INJECTED) != 0});
        const KeyRole role = role_of(info.vkCode);
        // On a press of a tracked key, the tracker is given modifier_still_down so it can compare
        // the modifiers it holds with the system's own key state.
        if (pressed && role != KeyRole::OTHER)
            tracker_.forget_released_modifiers(role, &modifier_still_down);
        // A chord our own typing completes (an injected event while we type) is not the user's;
        // injected events at other times are (remote tools, automation), and so are real keys.
        const bool own = (info.flags & LLKHF_INJECTED) != 0 && win32_typing_in_progress();
        // The handler is posted rather than called, so the hook returns at once and the handler
        // runs later from run()'s loop.
        if (tracker_.on_key(role, pressed) && !own)
            PostThreadMessageW(thread_id_, WM_HOTKEY_ACTIVATED, 0, 0);
    }

    // The system's own key state, current for every key but the one the hook is handling.
    // The generic code counts too, so a modifier is only ever dropped when it is surely up.
    static bool modifier_still_down(KeyRole role) {
        // The high bit of GetAsyncKeyState is set while the key is down.
        const auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
        switch (role) {
            case KeyRole::CTRL_LEFT:
                return down(VK_LCONTROL) || down(VK_CONTROL);
            case KeyRole::CTRL_RIGHT:
                return down(VK_RCONTROL) || down(VK_CONTROL);
            case KeyRole::ALT_LEFT:
                return down(VK_LMENU) || down(VK_MENU);
            case KeyRole::ALT_RIGHT:
                return down(VK_RMENU) || down(VK_MENU);
            case KeyRole::SHIFT_LEFT:
                return down(VK_LSHIFT) || down(VK_SHIFT);
            case KeyRole::SHIFT_RIGHT:
                return down(VK_RSHIFT) || down(VK_SHIFT);
            // Roles that are not modifiers are always reported as down, so the tracker never drops
            // them.
            default:
                return true;
        }
    }

    KeyRole role_of(DWORD vk) const {
        // The main key is checked first, so it wins even when it is also a modifier key. The
        // generic Ctrl, Alt and Shift codes count as the left-hand key.
        if (vk == main_key_) return KeyRole::MAIN;
        switch (vk) {
            case VK_CONTROL:
            case VK_LCONTROL:
                return KeyRole::CTRL_LEFT;
            case VK_RCONTROL:
                return KeyRole::CTRL_RIGHT;
            case VK_MENU:
            case VK_LMENU:
                return KeyRole::ALT_LEFT;
            case VK_RMENU:
                return KeyRole::ALT_RIGHT;
            case VK_SHIFT:
            case VK_LSHIFT:
                return KeyRole::SHIFT_LEFT;
            case VK_RSHIFT:
                return KeyRole::SHIFT_RIGHT;
            default:
                return KeyRole::OTHER;
        }
    }

    // Publishes the outcome under the mutex and wakes start(). The error text stays empty for
    // RUNNING.
    void report(State state, std::string error = {}) {
        std::lock_guard lock(mutex_);
        state_ = state;
        start_error_ = std::move(error);
        ready_.notify_all();
    }

    void run() {
        // Set first, so that stop() and record() can post to this thread once start() has
        // returned.
        thread_id_ = GetCurrentThreadId();
        MSG message;
        // Creates this thread's message queue, so PostThreadMessage reaches it from now on.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        // Set before the hook is installed, so the very first event already finds its owner.
        hook_owner = this;
        HHOOK hook =
            SetWindowsHookExW(WH_KEYBOARD_LL, &hook_procedure, GetModuleHandleW(nullptr), 0);
        if (!hook) {
            report(State::FAILED,
                   "SetWindowsHookExW failed: " + windows_error_text(GetLastError()));
            return;
        }
        report(State::RUNNING);
        // The loop ends on WM_QUIT (0) or on an error (-1). The handler runs here, on the hook
        // thread, unless stop() has begun.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == WM_HOTKEY_ACTIVATED && !stopping_ && handler_) handler_();
        }
        // The hook is removed before `hook_owner` is cleared, so no call can arrive with a null
        // owner while the hook is still installed.
        UnhookWindowsHookEx(hook);
        hook_owner = nullptr;
    }

    ChordTracker tracker_;
    std::uint32_t main_key_;
    std::function<void()> handler_;
    std::function<void(const RawKeyEvent&)> raw_observer_;
    std::thread thread_;
    // Atomic because run() writes it on the hook thread while stop() and record() read it.
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
    // `state_` and `start_error_` are shared between start() and run(), and are read and written
    // only under `mutex_`.
    State state_ = State::STARTING;
    std::string start_error_;
};

class Win32HotkeyFacility final : public HotkeyFacility {
public:
    std::unique_ptr<KeyboardListener> build_listener(std::string_view chord_text,
                                                     std::function<void()> handler,
                                                     std::string& error) override {
        // Listeners built here get no raw observer; that hook is used only by
        // make_win32_keyboard_listener's direct callers.
        const auto chord = parse_chord_text(chord_text, error);
        if (!chord) return nullptr;
        return make_win32_keyboard_listener(*chord, std::move(handler), nullptr, error);
    }

    std::optional<PointerPosition> pointer_position() override {
        POINT point;
        // Screen coordinates; the result is empty when GetCursorPos fails.
        if (!GetCursorPos(&point)) return std::nullopt;
        return PointerPosition{point.x, point.y};
    }

    std::string unavailable_reason() const override { return {}; }
};

}  // namespace

std::unique_ptr<KeyboardListener> make_win32_keyboard_listener(
    const HotkeyChord& chord, std::function<void()> handler,
    std::function<void(const RawKeyEvent&)> raw_observer, std::string& error) {
    std::uint32_t main_key = chord.virtual_key;
    // A character chord is first looked up with virtual_key_of_character. When that gives 0,
    // VkKeyScanW tries the current layout, where -1 or a low byte of 0xFF means no key types it.
    if (chord.character != 0) {
        main_key = virtual_key_of_character(chord.character);
        if (main_key == 0) {
            const SHORT scan = VkKeyScanW(static_cast<WCHAR>(chord.character));
            if (scan == -1 || (scan & 0xFF) == 0xFF) {
                error = "No key types '" + std::string(1, static_cast<char>(chord.character)) +
                        "' on this keyboard layout";
                return nullptr;
            }
            // Only the low byte, the virtual key, is kept: the shift state in the high byte is
            // dropped, so the listener watches the key itself.
            main_key = static_cast<std::uint32_t>(scan & 0xFF);
        }
    }
    return std::make_unique<Win32KeyboardListener>(chord, main_key, std::move(handler),
                                                   std::move(raw_observer));
}

std::unique_ptr<HotkeyFacility> create_hotkey_facility() {
    return std::make_unique<Win32HotkeyFacility>();
}

}  // namespace wrenfold::platform
