#include "platform/x11/x11_typing_guard.h"

#include <algorithm>
#include <mutex>

#include "platform/x11/x11_display.h"

namespace wrenfold::platform::typing_guard {

namespace {

// One lock orders listener registration against the start and end of sessions: a listener
// added before a session's end gets its end marker; one added after it saw none of its keys.
struct Registry {
    std::mutex mutex;
    std::vector<Window> listeners;
    std::set<std::uint64_t> sessions;
    std::uint64_t next_id = 1;
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every thread
    return *instance;
}

void send_marker(Display* display, Atom type, const std::vector<Window>& windows, long kind,
                 std::uint64_t id) {
    if (windows.empty()) return;
    // A listener may have gone (and its window with it) since the list was taken; the error
    // that brings is expected and must not count against the typing. The caller has synced,
    // so earlier errors have reached its own trap.
    XErrorTrap trap(display);
    for (const Window window : windows) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        event.xclient.data.l[0] = kind;
        event.xclient.data.l[1] = static_cast<long>(id & 0xFFFFFFFFu);
        event.xclient.data.l[2] = static_cast<long>(id >> 32);
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    (void)trap.check();
}

}  // namespace

std::set<std::uint64_t> add_listener(Window window) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.listeners.push_back(window);
    return r.sessions;
}

void remove_listener(Window window) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.listeners, window);
}

Session::Session(Display* display)
    : _display(display), _marker(XInternAtom(display, MARKER_ATOM, False)) {
    std::vector<Window> windows;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        _id = r.next_id++;
        r.sessions.insert(_id);
        windows = r.listeners;
    }
    send_marker(_display, _marker, windows, BEGIN, _id);
}

Session::~Session() {
    if (_ended) return;
    XSync(_display, False);
    end();
}

void Session::end() {
    if (_ended) return;
    _ended = true;
    // Every key of the session has been handled by the server before the session counts as
    // ended, so a listener registering from now on cannot see any of them.
    std::vector<Window> windows;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.sessions.erase(_id);
        windows = r.listeners;
    }
    send_marker(_display, _marker, windows, END, _id);
    XFlush(_display);
}

std::uint64_t marker_session(const XClientMessageEvent& event) {
    return (static_cast<std::uint64_t>(static_cast<unsigned long>(event.data.l[2]) & 0xFFFFFFFFu)
            << 32) |
           (static_cast<unsigned long>(event.data.l[1]) & 0xFFFFFFFFu);
}

}  // namespace wrenfold::platform::typing_guard
