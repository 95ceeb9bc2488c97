/*
 * Maps each DisplaySession value to its lowercase name, and any value outside the four enumerators
 * falls through to "none".
 */
#include "platform/session.h"

namespace wrenfold::platform {

std::string_view to_string(DisplaySession session) {
    switch (session) {
        case DisplaySession::WINDOWS:
            return "windows";
        case DisplaySession::X11:
            return "x11";
        case DisplaySession::WAYLAND_ONLY:
            return "wayland";
        case DisplaySession::NONE:
            return "none";
    }
    return "none";
}

}  // namespace wrenfold::platform
