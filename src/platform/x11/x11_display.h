// What every X11 implementation needs: an owner for a Display connection and a scoped trap for
// X protocol errors.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace wrenfold::platform {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Collects the X protocol errors of one display while it lives. The error handler of Xlib is
// process-wide and other parts of the program install theirs too, so one handler is installed
// once, for good, and chained: it serves every trap and passes errors of other displays on to
// the handler that was there before it. (Restoring handlers in scope order would break the
// chain when another part installs its handler while a trap is alive.) When traps of one
// display nest, the innermost collects; sync before opening it so that errors of earlier
// requests still reach the outer one.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits until the server has answered every request made so far, then gives the first
    // error since the last check, if any.
    std::optional<std::string> check();

private:
    static int handle(Display* display, XErrorEvent* event);

    Display* _display;
    std::optional<std::string> _error;
};

}  // namespace wrenfold::platform
