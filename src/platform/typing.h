// Typing text into whatever window has the keyboard focus, by synthesising key events as if
// the user typed it. The clipboard is never touched.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace wrenfold::platform {

// One typing session. Not thread-safe; use it from one thread at a time.
class KeyboardController {
public:
    virtual ~KeyboardController() = default;
    // For each character in order, one press and one release of the key that produces it,
    // back to back: a line feed and a carriage return each go as the Enter key, a tab as the
    // Tab key. Returns once every event has been handed to the system. False with the reason
    // in `error` on a failure of the controller; characters sent before it stay typed.
    virtual bool type(std::u32string_view text, std::string& error) = 0;
    // How many keymap changes this controller made to bind characters the keyboard layout
    // lacks to spare keys (each one costs a settle pause); 0 where the platform types such
    // characters directly.
    virtual std::size_t remap_count() const noexcept { return 0; }
};

class KeyboardFacility {
public:
    virtual ~KeyboardFacility() = default;
    // Empty when key events can be synthesised here, else why they cannot.
    virtual std::string unavailable_reason() const = 0;
    // What provides the facility, for an install hint when it is missing.
    virtual std::string name() const = 0;
    // A controller for one typing session; nullptr and the reason in `error` when none can be
    // made.
    virtual std::unique_ptr<KeyboardController> make_controller(std::string& error) = 0;
};

// The native facility of this build, or an honest "not available" one when there is no
// display to type into (the reason says which).
std::unique_ptr<KeyboardFacility> create_keyboard_facility();

// The facility that reports `reason` and makes no controller.
std::unique_ptr<KeyboardFacility> create_unavailable_keyboard_facility(std::string name,
                                                                       std::string reason);

}  // namespace wrenfold::platform
