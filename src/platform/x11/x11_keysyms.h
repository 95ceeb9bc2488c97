// Characters as X keysyms.
#pragma once

#include <X11/X.h>
#include <X11/keysym.h>

namespace wrenfold::platform {

// Keysyms of the form 0x01000000 + code point stand for any Unicode character.
inline constexpr KeySym UNICODE_KEYSYM_BASE = 0x01000000;

// The keysym that types `c`: line breaks, tab and the few control keys by their keys, Latin-1
// by its own keysym, everything else by its Unicode keysym. NoSymbol for other control
// characters and for values that are no Unicode scalar.
inline KeySym keysym_for(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
            return XK_Return;
        case U'\t':
            return XK_Tab;
        case U'\b':
            return XK_BackSpace;
        case 0x1B:
            return XK_Escape;
        case 0x7F:
            return XK_Delete;
        default:
            break;
    }
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms
    if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return NoSymbol;            // other controls
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return NoSymbol;
    return UNICODE_KEYSYM_BASE | c;
}

}  // namespace wrenfold::platform
