// The Win32 keyboard listener, exposed beyond the factory so the Wine tests can watch what the
// low-level hook itself sees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/hotkey.h"

namespace wrenfold::platform {

struct RawKeyEvent {
    std::uint32_t virtual_key = 0;
    bool pressed = false;
    bool injected = false;  // LLKHF_INJECTED: sent with SendInput/keybd_event
};

// `raw_observer`, when set, sees every key event inside the hook procedure: it must be quick.
std::unique_ptr<KeyboardListener> make_win32_keyboard_listener(
    const HotkeyChord& chord, std::function<void()> handler,
    std::function<void(const RawKeyEvent&)> raw_observer, std::string& error);

}  // namespace wrenfold::platform
