// The SendInput records that type one character, exposed beyond the factory so the Wine tests
// can check them without watching a window.
#pragma once

#include <windows.h>

#include <vector>

namespace wrenfold::platform {

// One inner vector per SendInput call, in the order they are made: the press, then the
// release. Empty for a value that is no Unicode scalar (a lone surrogate, beyond U+10FFFF).
std::vector<std::vector<INPUT>> win32_key_inputs_for(char32_t c);

// True while a controller of this process is sending key events. SendInput returns only after
// the low-level hooks have seen its events, so the keyboard listener's hook, seeing an injected
// event while this holds, knows it is ours.
bool win32_typing_in_progress();

}  // namespace wrenfold::platform
