// Typing a finished transcription into whatever window has the keyboard focus.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/typing.h"

namespace wrenfold {

// Types `text` (UTF-8) as if the user typed it; the clipboard is never used. With
// `replace_newlines` every run of carriage returns and line feeds becomes one blank and the
// text is trimmed; control characters are never typed (a tab or another white-space control
// becomes a blank, the rest are dropped). A positive `typing_delay` (seconds) pauses after
// every character. True when the keyboard facility took the whole text; false, after a log
// line, for a blank text or a failure. Never throws.
//
// Calls from several threads type one after the other, never interleaved.
bool type_text(std::string_view text, double typing_delay = 0.0, bool replace_newlines = true);

// The keyboard-control facility; throws std::runtime_error ("Keyboard control dependencies
// are missing. Please install '...'.") when it cannot work here. Tried again at every call.
std::unique_ptr<platform::KeyboardFacility> _import_keyboard_deps();

// What type_text would type for `text` (already decoded from UTF-8).
std::u32string prepare_text_for_typing(std::u32string_view text, bool replace_newlines);

// The seams of type_text, for tests: where the keyboard facility comes from and how a pause
// is taken. Installed for the life of the object; not to be nested or used by two threads.
class ScopedTypingSeams {
public:
    using FacilityFactory = std::function<std::unique_ptr<platform::KeyboardFacility>()>;
    using Sleeper = std::function<void(std::chrono::duration<double>)>;

    explicit ScopedTypingSeams(FacilityFactory facility_factory, Sleeper sleeper = {});
    ~ScopedTypingSeams();
    ScopedTypingSeams(const ScopedTypingSeams&) = delete;
    ScopedTypingSeams& operator=(const ScopedTypingSeams&) = delete;
};

}  // namespace wrenfold
