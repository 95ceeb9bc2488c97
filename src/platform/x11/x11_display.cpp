/*
 * Routes Xlib protocol errors to the trap that expects them. The first trap to be built installs
 * one process-wide handler, remembering the handler that was there before. Each trap registers
 * itself in a list guarded by a mutex and leaves it when destroyed. handle() gives each error to
 * the newest trap of the same Display and forwards errors of other displays to the earlier
 * handler. check() syncs with the server, then takes the error that was collected.
 */
#include "platform/x11/x11_display.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace wrenfold::platform {

namespace {

// The mutex, list and saved handler are function-local statics, so each is built on first use,
// whatever the order of static initialisation.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<XErrorTrap*>& registry() {
    static std::vector<XErrorTrap*> traps;
    return traps;
}

XErrorHandler& previous_handler() {
    static XErrorHandler handler = nullptr;
    return handler;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : _display(display) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        const XErrorHandler previous = XSetErrorHandler(&XErrorTrap::handle);
        std::lock_guard lock(registry_mutex());
        previous_handler() = previous;
    });
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
}

XErrorTrap::~XErrorTrap() {
    std::lock_guard lock(registry_mutex());
    auto& traps = registry();
    // A trap is removed by its address, so traps may be destroyed in any order.
    traps.erase(std::find(traps.begin(), traps.end(), this));
}

std::optional<std::string> XErrorTrap::check() {
    // The sync makes the server answer every earlier request, so any error they caused has passed
    // through handle() before it is read.
    XSync(_display, False);
    std::lock_guard lock(registry_mutex());
    return std::exchange(_error, std::nullopt);
}

int XErrorTrap::handle(Display* display, XErrorEvent* event) {
    XErrorHandler forward = nullptr;
    {
        std::lock_guard lock(registry_mutex());
        // The innermost trap of the display collects: a nested one expects the error.
        const auto& traps = registry();
        for (auto it = traps.rbegin(); it != traps.rend(); ++it) {
            XErrorTrap* trap = *it;
            if (trap->_display != display) continue;
            // Only the first error since the last check is kept; later ones are dropped.
            if (!trap->_error) {
                char text[256] = {};
                XGetErrorText(display, event->error_code, text, sizeof text);
                trap->_error = std::string("X error: ") + text + " (request " +
                               std::to_string(event->request_code) + "." +
                               std::to_string(event->minor_code) + ")";
            }
            return 0;
        }
        // No trap watches this display, so the error goes to the earlier handler; when there was
        // none, it is dropped.
        forward = previous_handler();
    }
    // The earlier handler is called after the lock is released, so code outside this file never
    // runs while registry_mutex is held.
    return forward ? forward(display, event) : 0;
}

}  // namespace wrenfold::platform
