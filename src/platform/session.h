// Which display system the client runs under. Global key observation needs X11 (XWayland
// included) or Windows; a pure Wayland session offers no way to watch keys system-wide.
#pragma once

#include <string_view>

namespace wrenfold::platform {

enum class DisplaySession {
    WINDOWS,       // the Windows desktop
    X11,           // an X server, XWayland included
    WAYLAND_ONLY,  // Wayland without XWayland: no global key observation
    NONE,          // no display at all (a service, a test without a display)
};

DisplaySession detect_display_session();

// "windows", "x11", "wayland", "none".
std::string_view to_string(DisplaySession session);

}  // namespace wrenfold::platform
