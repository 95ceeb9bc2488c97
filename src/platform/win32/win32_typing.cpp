// Typing through SendInput. A character that the active layout makes with one key and no
// modifier goes as that virtual key (so applications that watch key codes see ordinary
// typing); line breaks and tabs go as Enter and Tab; everything else goes as a Unicode
// character event (VK_PACKET), a character beyond the Basic Multilingual Plane as its UTF-16
// surrogate pair. The modifiers the user holds are neither read nor changed.
#include "platform/win32/win32_typing.h"

#include <atomic>
#include <string>

#include "platform/typing.h"
#include "platform/win32/win32_errors.h"

namespace wrenfold::platform {

namespace {

std::atomic<int> typing_sessions{0};

// Counts one controller's typing while it lasts.
class TypingSession {
public:
    TypingSession() { ++typing_sessions; }
    ~TypingSession() { --typing_sessions; }
    TypingSession(const TypingSession&) = delete;
    TypingSession& operator=(const TypingSession&) = delete;
};

INPUT keyboard_input(WORD virtual_key, WORD scan, DWORD flags) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = 0;
    return input;
}

std::vector<std::vector<INPUT>> virtual_key_inputs(WORD virtual_key) {
    const auto scan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    return {{keyboard_input(virtual_key, scan, 0)},
            {keyboard_input(virtual_key, scan, KEYEVENTF_KEYUP)}};
}

std::string system_error_text(DWORD code) {
    const std::string text = system_message(code);
    return "error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

class Win32KeyboardController final : public KeyboardController {
public:
    bool type(std::u32string_view text, std::string& error) override {
        const TypingSession session;
        for (const char32_t c : text) {
            const auto calls = win32_key_inputs_for(c);
            if (calls.empty()) {
                error = "Cannot type the invalid code point " +
                        std::to_string(static_cast<unsigned>(c));
                return false;
            }
            for (auto records : calls) {
                const auto count = static_cast<UINT>(records.size());
                // SendInput answers how many records it inserted; fewer means the system blocked
                // them (a window of a higher integrity level has the focus, or the desktop is
                // locked), which would otherwise pass for a success.
                if (SendInput(count, records.data(), sizeof(INPUT)) != count) {
                    error = "The system did not accept the key events (SendInput, " +
                            system_error_text(GetLastError()) + ")";
                    return false;
                }
            }
        }
        return true;
    }
};

class Win32KeyboardFacility final : public KeyboardFacility {
public:
    std::string unavailable_reason() const override { return {}; }
    std::string name() const override { return "user32"; }
    std::unique_ptr<KeyboardController> make_controller(std::string&) override {
        return std::make_unique<Win32KeyboardController>();
    }
};

}  // namespace

std::vector<std::vector<INPUT>> win32_key_inputs_for(char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {};
    if (c == U'\n' || c == U'\r') return virtual_key_inputs(VK_RETURN);
    if (c == U'\t') return virtual_key_inputs(VK_TAB);
    if (c > 0xFFFF) {
        const char32_t offset = c - 0x10000;
        const auto high = static_cast<WORD>(0xD800 + (offset >> 10));
        const auto low = static_cast<WORD>(0xDC00 + (offset & 0x3FF));
        return {
            {keyboard_input(0, high, KEYEVENTF_UNICODE), keyboard_input(0, low, KEYEVENTF_UNICODE)},
            {keyboard_input(0, high, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP),
             keyboard_input(0, low, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)}};
    }
    const auto unit = static_cast<WCHAR>(c);
    // Low byte: the virtual key; high byte: the shift state it needs. -1 (no key) has a
    // non-zero high byte too.
    const SHORT scan = VkKeyScanW(unit);
    if ((static_cast<unsigned short>(scan) & 0xFF00) == 0) {
        return virtual_key_inputs(static_cast<WORD>(scan & 0xFF));
    }
    return {{keyboard_input(0, unit, KEYEVENTF_UNICODE)},
            {keyboard_input(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)}};
}

bool win32_typing_in_progress() { return typing_sessions.load() > 0; }

std::unique_ptr<KeyboardFacility> create_keyboard_facility() {
    return std::make_unique<Win32KeyboardFacility>();
}

}  // namespace wrenfold::platform
