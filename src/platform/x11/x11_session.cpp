// XWayland sets DISPLAY inside a Wayland session, so an X11 display wins: through it the
// client can observe keys. Wayland alone offers no global key observation.
#include <cstdlib>
#include <cstring>

#include "platform/session.h"

namespace wrenfold::platform {

namespace {
bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}
}  // namespace

DisplaySession detect_display_session() {
    if (is_set("DISPLAY")) return DisplaySession::X11;
    if (is_set("WAYLAND_DISPLAY")) return DisplaySession::WAYLAND_ONLY;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type != nullptr && std::strcmp(type, "wayland") == 0) return DisplaySession::WAYLAND_ONLY;
    return DisplaySession::NONE;
}

}  // namespace wrenfold::platform
